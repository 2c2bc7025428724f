#pragma once
// The XML documents of the S3 REST interface that the client reads, parsed with tinyxml2.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qm::s3util {

struct Object {
  std::string Key;
  std::chrono::system_clock::time_point LastModified;
  int64_t Size = 0;
  std::string StorageClass;
};

// <ListBucketResult>: the <Contents> entries in document order.
Result<std::vector<Object>> ParseListBucketResult(std::string_view xml);
// One page of a ListObjectsV2 answer: its objects and the token of the next page (empty on
// the last page).
struct ListPage {
  std::vector<Object> objects;
  std::string next_token;
};
Result<ListPage> ParseListBucketPage(std::string_view xml);
// <InitiateMultipartUploadResult>: the UploadId.
Result<std::string> ParseUploadId(std::string_view xml);
// "<Code>: <Message>" of an <Error> document; empty when `xml` is not one (some answers
// carry an error in a 200 body, CompleteMultipartUpload among them).
std::string ErrorText(std::string_view xml);
// The CompleteMultipartUpload body for parts 1..n with their ETags.
std::string CompleteMultipartBody(const std::vector<std::string>& etags);

// ISO 8601 UTC ("2024-08-01T00:55:00.000Z", fraction optional) as a time point.
Result<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view text);

}  // namespace qm::s3util

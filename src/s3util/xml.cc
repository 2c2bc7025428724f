#include "s3util/xml.h"

#include <tinyxml2.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace qm::s3util {
namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

Result<XMLElement*> Root(XMLDocument& doc, std::string_view xml, const char* name) {
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) {
    return Failf("malformed XML answer: {}", doc.ErrorStr());
  }
  XMLElement* root = doc.RootElement();
  if (root == nullptr || std::string_view(root->Name()) != name) {
    std::string err = ErrorText(xml);
    if (!err.empty()) return Fail(err);
    return Failf("unexpected XML answer (expected {})", name);
  }
  return root;
}

std::string ChildText(const XMLElement* e, const char* name) {
  const XMLElement* c = e->FirstChildElement(name);
  return c != nullptr && c->GetText() != nullptr ? c->GetText() : "";
}

}  // namespace

Result<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view text) {
  std::string s(text);
  struct tm tm = {};
  int consumed = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return Failf("bad time {}", s);
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::string_view rest = std::string_view(s).substr(consumed);
  long long millis = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1, digits = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      if (digits < 3) millis = millis * 10 + (rest[i] - '0'), ++digits;
    }
    for (; digits < 3; ++digits) millis *= 10;
    rest.remove_prefix(i);
  }
  if (rest != "Z") return Failf("bad time {}", s);
  // The clock counts nanoseconds in 64 bits: years past 2262 (or before 1678) do not fit.
  const time_t secs = timegm(&tm);
  constexpr time_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  if (secs > kLimit || secs < -kLimit) return Failf("time out of range {}", s);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(millis);
}

Result<std::vector<Object>> ParseListBucketResult(std::string_view xml) {
  XMLDocument doc;
  auto root = Root(doc, xml, "ListBucketResult");
  if (!root) return std::unexpected(root.error());
  std::vector<Object> out;
  for (XMLElement* c = (*root)->FirstChildElement("Contents"); c != nullptr;
       c = c->NextSiblingElement("Contents")) {
    Object o;
    o.Key = ChildText(c, "Key");
    auto t = ParseIsoTime(ChildText(c, "LastModified"));
    if (!t) return std::unexpected(t.error());
    o.LastModified = *t;
    o.Size = std::strtoll(ChildText(c, "Size").c_str(), nullptr, 10);
    o.StorageClass = ChildText(c, "StorageClass");
    out.push_back(std::move(o));
  }
  return out;
}

Result<ListPage> ParseListBucketPage(std::string_view xml) {
  auto objects = ParseListBucketResult(xml);
  if (!objects) return std::unexpected(objects.error());
  ListPage page{std::move(*objects), ""};
  XMLDocument doc;
  auto root = Root(doc, xml, "ListBucketResult");
  if (!root) return std::unexpected(root.error());
  if (ChildText(*root, "IsTruncated") == "true") {
    page.next_token = ChildText(*root, "NextContinuationToken");
    if (page.next_token.empty()) return Fail("a truncated listing without NextContinuationToken");
  }
  return page;
}

Result<std::string> ParseUploadId(std::string_view xml) {
  XMLDocument doc;
  auto root = Root(doc, xml, "InitiateMultipartUploadResult");
  if (!root) return std::unexpected(root.error());
  std::string id = ChildText(*root, "UploadId");
  if (id.empty()) return Fail("no UploadId in the answer");
  return id;
}

std::string ErrorText(std::string_view xml) {
  XMLDocument doc;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return "";
  XMLElement* root = doc.RootElement();
  if (root == nullptr || std::string_view(root->Name()) != "Error") return "";
  return ChildText(root, "Code") + ": " + ChildText(root, "Message");
}

std::string CompleteMultipartBody(const std::vector<std::string>& etags) {
  XMLDocument doc;
  XMLElement* root = doc.NewElement("CompleteMultipartUpload");
  root->SetAttribute("xmlns", "http://s3.amazonaws.com/doc/2006-03-01/");
  doc.InsertEndChild(root);
  for (size_t i = 0; i < etags.size(); ++i) {
    XMLElement* part = root->InsertNewChildElement("Part");
    part->InsertNewChildElement("PartNumber")->SetText(static_cast<int64_t>(i + 1));
    part->InsertNewChildElement("ETag")->SetText(etags[i].c_str());
  }
  tinyxml2::XMLPrinter printer(nullptr, true);
  doc.Print(&printer);
  return std::string(printer.CStr(), printer.CStrSize() - 1);
}

}  // namespace qm::s3util

#pragma once
// Delivering pending alerts: which channel an alert goes through, the per-channel burst
// limit with its digest message, and a retry of one alert on request.
//
// Channel choice, for each alert: its rule's channel when that is live and active; otherwise
// the newest live active channel. With no active channel at all the alert waits (stays
// pending, no error) until one exists or is switched back on.
//
// Burst limit: per run, at most kBurstLimit alerts of one channel go out as messages of
// their own (in ID order); the rest of that channel's pending alerts are folded into one
// digest message ("and 14 more alerts: <title>; <title>; …"). An alert is marked sent only
// when its message, or the digest that carries it, was delivered; a failure keeps it
// pending with the error in SendError, and the next run tries again.
//
// Thread-safe as the Db; the callers (engine.h) keep runs from overlapping.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/send.h"
#include "core/error.h"
#include "core/sqlite.h"
#include "models/alert.h"

namespace qm::alerts {

inline constexpr size_t kBurstLimit = 10;
// A digest stays within what a Telegram message can carry (4096 characters).
inline constexpr size_t kDigestMaxChars = 3500;

// The live channels, newest first.
Result<std::vector<models::NotificationChannel>> LiveChannels(sql::Db& db);

// The channel an alert of a rule with `preferred` (0: none) goes through, from `channels`
// (newest first); nullptr when it has to wait.
const models::NotificationChannel* ChooseChannel(
    const std::vector<models::NotificationChannel>& channels, uint64_t preferred);

// "and <n> more alert(s): t1; t2; …", cut at kDigestMaxChars with "; … (<k> not listed)".
std::string DigestText(const std::vector<std::string>& titles);

// One delivery run over every pending (unsent, live, not held) alert, after holding and
// releasing the alerts of monitors and jobs under maintenance (maintenance/maintenance.h). Returns how many messages were
// posted (individual ones and digests, delivered or not).
size_t DeliverPending(sql::Db& db, const SendOptions& options);

// Sends one failed or pending alert now, on its own. Fails when the alert is not there, was
// removed or sent already, has no active channel, or delivery failed (the answer's text,
// which is stored as SendError as well). On success answers what the channel said.
Result<std::string> DeliverOne(sql::Db& db, uint64_t alert_id, const SendOptions& options);

}  // namespace qm::alerts

/*
 * Sends the alerts that are still pending and writes each outcome back to the alert's row.
 * DeliverPending first applies maintenance windows, then loads alerts, channels and mutes, groups
 * the alerts by channel, and posts up to kBurstLimit of a channel's alerts singly and the rest as
 * one digest. DeliverOne sends a single alert by id through the same ChooseChannel, MessageOf and
 * Record. A failed send leaves sent = 0, so the alert is still pending for the next run.
 */
#include "alerts/delivery.h"

#include <ctime>
#include <map>
#include <optional>

#include "alerts/engine.h"
#include "alerts/history.h"
#include "alerts/mute.h"
#include "core/log.h"
#include "core/record.h"
#include "core/timefmt.h"
#include "maintenance/maintenance.h"

namespace qm::alerts {
namespace {

constexpr size_t kTitleMaxChars = 120;

// A channel whose flag was never set counts as active.
bool Active(const models::NotificationChannel& c) { return c.IsActive.value_or(true); }

// First line of `s`, cut to kTitleMaxChars (at a UTF-8 character boundary).
std::string ShortTitle(std::string_view s) {
  s = s.substr(0, s.find('\n'));
  if (s.size() <= kTitleMaxChars) return std::string(s);
  // s[cut] is the first byte left out. If it is a UTF-8 continuation byte (10xxxxxx), cutting
  // there would split a character, so the cut moves back: with a two-byte character at 119 and 120
  // it ends up at 119. The "…" comes on top of the limit.
  size_t cut = kTitleMaxChars;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

// The rules the pending alerts refer to, looked up once per run.
class RuleCache {
 public:
  explicit RuleCache(sql::Db& db) : db_(db) {}
  // nullptr when the alert has no rule or the rule is gone.
  const models::AlertRule* Get(uint64_t id) {
    if (id == 0) return nullptr;
    auto it = rules_.find(id);
    if (it == rules_.end()) {
      std::optional<models::AlertRule> rule;
      auto row = record::FindById<models::AlertRule>(db_, id);
      if (!row) {
        QM_LOG("WARN: loading alert rule {}: {}", id, row.error().message);
      } else if (*row) {
        rule = std::move(**row);
      }
      // A missing rule and a failed lookup are stored too, as an empty optional, so an id is
      // queried once per cache. Map elements do not move when others are added, so pointers
      // returned earlier stay valid.
      it = rules_.emplace(id, std::move(rule)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  sql::Db& db_;
  std::map<uint64_t, std::optional<models::AlertRule>> rules_;
};

// The text an alert is delivered with: its Message, or its rule's description.
std::string Text(const models::Alert& alert, RuleCache& rules) {
  if (!alert.Message.empty()) return alert.Message;
  const models::AlertRule* rule = rules.Get(alert.AlertRuleID);
  return rule ? rule->Description : "";
}

// How an alert is named in a digest: its rule's title (or name), else its text.
std::string Title(const models::Alert& alert, RuleCache& rules) {
  const models::AlertRule* rule = rules.Get(alert.AlertRuleID);
  if (rule && alert.Message.empty()) {
    if (!rule->Title.empty()) return ShortTitle(rule->Title);
    if (!rule->Name.empty()) return ShortTitle(rule->Name);
  }
  // Reached when the alert has its own message or the rule has neither title nor name. The tag,
  // and after it the alert's id, are the last resorts, so the title is never empty.
  std::string text = Text(alert, rules);
  if (!text.empty()) return ShortTitle(text);
  return alert.Tag.empty() ? "alert " + std::to_string(alert.Model.ID) : ShortTitle(alert.Tag);
}

std::string ISOTime(timefmt::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives UTC, which the "Z" in the format promises, and fills a local buffer instead of
  // a shared one.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The message an alert is delivered as. A recovery ("recovery" tag, or a "…-recovered-…"
// monitor tag) shares its dedup key with the alert it ends.
AlertMessage MessageOf(const models::Alert& alert, RuleCache& rules) {
  AlertMessage m = TextMessage(Text(alert, rules), KindOf(alert));
  m.id = alert.Model.ID;
  m.title = Title(alert, rules);
  m.rule_id = alert.AlertRuleID;
  m.tag = alert.Tag;
  m.created_at = ISOTime(alert.Model.CreatedAt);
  m.evidence = Evidence::FromJSON(alert.Evidence);
  // Alerts of one rule share one key, so a recovery closes what the rule opened. An alert with
  // neither rule nor tag keeps an empty key.
  if (alert.AlertRuleID != 0) {
    m.recovery = alert.Tag == kRecoveryTag;
    m.dedup_key = "quillmere-rule-" + std::to_string(alert.AlertRuleID);
  } else if (!alert.Tag.empty()) {
    std::string key = alert.Tag;
    if (size_t at = key.find("-recovered-"); at != std::string::npos) {
      m.recovery = true;
      // Only "-recovered" is erased and the dash after it stays: "site-recovered-5" becomes
      // "site-5", the tag of the alert it ends.
      key.erase(at, std::string_view("-recovered").size());
    }
    m.dedup_key = "quillmere-" + key;
  }
  return m;
}

void RecordMuted(sql::Db& db, const models::Alert& alert, const models::Mute& mute) {
  // Setting muted = 1 takes the alert out of the pending query for later runs; the description of
  // the mute is kept to show why.
  auto r = db.Run("UPDATE alerts SET muted = 1, muted_by = ?, updated_at = ? WHERE id = ?",
                  {DescribeMute(mute), timefmt::NowDbTime(), static_cast<int64_t>(alert.Model.ID)});
  if (!r) QM_LOG("WARN: recording mute of alert {}: {}", alert.Model.ID, r.error().message);
}

void Record(sql::Db& db, const models::Alert& alert, const Status& sent, uint64_t channel,
            bool digest) {
  Result<int64_t> r;
  if (sent) {
    r = db.Run(
        "UPDATE alerts SET sent = 1, notification_channel_id = ?, in_digest = ?, updated_at = ? "
        "WHERE id = ?",
        {static_cast<int64_t>(channel), int64_t{digest ? 1 : 0}, timefmt::NowDbTime(),
         static_cast<int64_t>(alert.Model.ID)});
  } else {
    // The error text and the channel tried are stored, and sent stays 0, which keeps the alert
    // pending.
    r = db.Run(
        "UPDATE alerts SET sent = 0, send_error = ?, notification_channel_id = ?, updated_at = ? "
        "WHERE id = ?",
        {sent.error().message, static_cast<int64_t>(channel), timefmt::NowDbTime(),
         static_cast<int64_t>(alert.Model.ID)});
  }
  if (!r) QM_LOG("WARN: recording delivery of alert {}: {}", alert.Model.ID, r.error().message);
}

}  // namespace

Result<std::vector<models::NotificationChannel>> LiveChannels(sql::Db& db) {
  // Highest id first: this order decides which channel ChooseChannel falls back to.
  return record::Find<models::NotificationChannel>(db, "", {}, "id desc");
}

const models::NotificationChannel* ChooseChannel(
    const std::vector<models::NotificationChannel>& channels, uint64_t preferred) {
  // 0 means no preference. A preferred channel that is gone or inactive does not stop the alert;
  // the first active one in list order is used. The result points into `channels`, which must
  // outlive it.
  if (preferred != 0) {
    for (const auto& c : channels)
      if (c.Model.ID == preferred && Active(c)) return &c;
  }
  for (const auto& c : channels)
    if (Active(c)) return &c;
  return nullptr;
}

std::string DigestText(const std::vector<std::string>& titles) {
  std::string out = fmt::format("and {} more alert{}: ", titles.size(), titles.size() == 1 ? "" : "s");
  for (size_t i = 0; i < titles.size(); ++i) {
    std::string piece = (i ? "; " : "") + titles[i];
    // The closing note for stopping at this title. A title is added only if the note would still
    // fit after it, so there is room to stop at the next one. With 5 titles and a stop at i = 3 it
    // says "2 not listed".
    std::string rest = fmt::format("; … ({} not listed)", titles.size() - i);
    if (out.size() + piece.size() + rest.size() > kDigestMaxChars) return out + rest;
    out += piece;
  }
  return out;
}

size_t DeliverPending(sql::Db& db, const SendOptions& options) {
  // Alerts of monitors and jobs under maintenance wait for the window's end.
  if (auto held = maintenance::HoldAndRelease(db, std::time(nullptr)); !held) {
    QM_LOG("WARN: holding alerts during maintenance: {}", held.error().message);
  } else if (held->held || held->released) {
    QM_LOG("maintenance: {} alerts held, {} released", held->held, held->released);
  }
  // Has to run after HoldAndRelease, which decides what is held; alerts released just now are
  // picked up in the same run.
  auto alerts = record::Find<models::Alert>(db, "sent = 0 AND held = 0 AND muted = 0", {}, "id asc");
  if (!alerts) {
    QM_LOG("WARN: {}", alerts.error().message);
    return 0;
  }
  if (alerts->empty()) return 0;
  auto channels = LiveChannels(db);
  if (!channels) {
    QM_LOG("WARN: loading notification channels: {}", channels.error().message);
    return 0;
  }
  QM_LOG("{} alerts found to send", alerts->size());
  auto mutes = ActiveMutes::Load(db, std::chrono::system_clock::now());
  // Without the mutes nobody can tell which alerts to hold back, so nothing is sent and the alerts
  // stay pending.
  if (!mutes) {
    QM_LOG("WARN: loading mutes: {}", mutes.error().message);
    return 0;
  }
  RuleCache rules(db);
  // Pending alerts per channel, in ID order; the waiting ones stay as they are.
  std::map<uint64_t, std::vector<const models::Alert*>> by_channel;
  // Both maps hold pointers into `alerts` and `channels`, so neither vector may change until the
  // sending is done.
  std::map<uint64_t, const models::NotificationChannel*> channel_of;
  size_t waiting = 0;
  size_t muted = 0;
  for (const auto& alert : *alerts) {
    // Held back alerts are marked here, before any channel is chosen, so that they never
    // join a later burst or digest. (A maintenance window can hold alerts the same way.)
    if (const models::Mute* mute = mutes->Holding(alert)) {
      RecordMuted(db, alert, *mute);
      ++muted;
      continue;
    }
    const models::AlertRule* rule = rules.Get(alert.AlertRuleID);
    // The rule is gone and the alert has no text of its own, so there is nothing to say. With a
    // message it would still be sent.
    if (alert.AlertRuleID != 0 && !rule && alert.Message.empty()) {
      QM_LOG("no rule for this alert ID: {}", alert.Model.ID);
      continue;
    }
    const auto* channel = ChooseChannel(*channels, rule ? rule->NotificationChannelID : 0);
    if (!channel) {
      ++waiting;
      continue;
    }
    by_channel[channel->Model.ID].push_back(&alert);
    channel_of[channel->Model.ID] = channel;
  }
  if (waiting > 0) QM_LOG("{} alerts wait for an active notification channel", waiting);
  if (muted > 0) QM_LOG("{} alerts held back by mutes", muted);
  // Counts posts tried, failed ones included, and a digest as one: 4 alerts beyond kBurstLimit add
  // kBurstLimit + 1.
  size_t posted = 0;
  for (const auto& [id, list] : by_channel) {
    const models::NotificationChannel& channel = *channel_of[id];
    size_t own = std::min(list.size(), kBurstLimit);
    for (size_t i = 0; i < own; ++i) {
      QM_LOG("sending alert");
      auto receipt = SendAlert(channel, MessageOf(*list[i], rules), options);
      Status sent = receipt ? Ok() : Status(std::unexpected(receipt.error()));
      if (!sent) QM_LOG("WARN: sending alert {}: {}", list[i]->Model.ID, sent.error().message);
      // Recorded right after its own post, so an interrupted run has already marked the alerts it
      // sent.
      Record(db, *list[i], sent, id, false);
      ++posted;
    }
    if (list.size() <= own) continue;
    std::vector<std::string> titles;
    for (size_t i = own; i < list.size(); ++i) titles.push_back(Title(*list[i], rules));
    QM_LOG("sending a digest of {} alerts through channel {}", titles.size(), id);
    auto receipt = SendAlert(channel, TextMessage(DigestText(titles), "digest"), options);
    Status sent = receipt ? Ok() : Status(std::unexpected(receipt.error()));
    if (!sent) QM_LOG("WARN: sending the digest of {} alerts: {}", titles.size(), sent.error().message);
    auto tx = sql::Transaction::Begin(db);
    // The digest was one post, so all its alerts get the same outcome; if it failed, all of them
    // stay pending. The transaction groups these updates into one commit.
    for (size_t i = own; i < list.size(); ++i) Record(db, *list[i], sent, id, true);
    if (tx) (void)(*tx)->Commit();
    ++posted;
  }
  return posted;
}

Result<std::string> DeliverOne(sql::Db& db, uint64_t alert_id, const SendOptions& options) {
  auto alert = record::FindById<models::Alert>(db, alert_id);
  if (!alert) return std::unexpected(alert.error());
  if (!*alert) return Fail("no such alert (it may have been removed)");
  // The same three conditions as the pending query, checked one by one so that the user learns
  // which applies.
  if ((*alert)->Sent) return Fail("this alert was delivered already");
  if ((*alert)->Held) return Fail("this alert is held during maintenance; it goes out when the window ends");
  if ((*alert)->Muted) return Fail("this alert was muted (" + (*alert)->MutedBy + "): it is kept, not sent");
  auto channels = LiveChannels(db);
  if (!channels) return std::unexpected(channels.error());
  RuleCache rules(db);
  const models::AlertRule* rule = rules.Get((*alert)->AlertRuleID);
  const auto* channel = ChooseChannel(*channels, rule ? rule->NotificationChannelID : 0);
  if (!channel) return Fail("no active notification channel: the alert waits for one");
  auto receipt = SendAlert(*channel, MessageOf(**alert, rules), options);
  Status sent = receipt ? Ok() : Status(std::unexpected(receipt.error()));
  // Recorded before the error is returned, so a failed try by hand also leaves its reason on the
  // alert.
  Record(db, **alert, sent, channel->Model.ID, false);
  if (!receipt) return std::unexpected(receipt.error());
  return fmt::format("delivered through {}: status {} {}", channel->Name, receipt->status,
                     receipt->answer);
}

}  // namespace qm::alerts

/*
 * Limits connections by counting them in total and per bucket, which is the uid or one key shared
 * by uids lately found without a password entry. check changes nothing, so take must follow it
 * before the next check. give_back then undoes take by the monitor's pid.
 */
#include "otwrapd/Slots.hpp"

namespace otwrapd {

namespace {
// Above every uid: the bucket of all uids without a password entry.
constexpr std::uint64_t NO_PASSWD_BUCKET = std::uint64_t(1) << 32;
}  // namespace

std::uint64_t Slots::bucket(uid_t uid, Clock::time_point now) const {
  auto f = no_passwd_.find(uid);
  if (f != no_passwd_.end() && now - f->second < NO_PASSWD_MEMORY) return NO_PASSWD_BUCKET;
  return uid;
}

bool Slots::without_account(uid_t uid, Clock::time_point now) const { return bucket(uid, now) == NO_PASSWD_BUCKET; }

std::size_t Slots::count(std::uint64_t b) const {
  auto f = per_bucket_.find(b);
  return f == per_bucket_.end() ? 0 : f->second;
}

Slots::Verdict Slots::check(uid_t uid, Clock::time_point now) const {
  if (holders_.size() >= max_clients_) return Verdict::TooMany;
  if (count(bucket(uid, now)) >= max_per_user_) return Verdict::TooManyOfUser;
  return Verdict::Take;
}

// The bucket is stored with the monitor, so give_back lowers the same count even if the uid has
// since joined or left the shared quota. A monitor already holding a slot is not counted twice.
void Slots::take(pid_t monitor, uid_t uid, Clock::time_point now) {
  const std::uint64_t b = bucket(uid, now);
  if (!holders_.emplace(monitor, b).second) return;
  ++per_bucket_[b];
}

void Slots::give_back(pid_t monitor) {
  auto h = holders_.find(monitor);
  if (h == holders_.end()) return;
  auto b = per_bucket_.find(h->second);
  if (b != per_bucket_.end() && --b->second == 0) per_bucket_.erase(b);
  holders_.erase(h);
}

void Slots::no_passwd(uid_t uid, Clock::time_point now) {
  if (no_passwd_.size() >= NO_PASSWD_MOST)
    std::erase_if(no_passwd_, [&](const auto& e) { return now - e.second >= NO_PASSWD_MEMORY; });
  // Still full of fresh entries, so all are forgotten to bound the map.
  if (no_passwd_.size() >= NO_PASSWD_MOST) no_passwd_.clear();
  no_passwd_[uid] = now;
}

}  // namespace otwrapd

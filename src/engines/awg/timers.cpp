#include "engines/awg/timers.h"

#include "base/format.h"

namespace lumarin::awg {

Error TimerSettings::check() const {
  struct Named {
    const char* name;
    const ValueRange& r;
  } all[] = {{"rekey_after_time", rekeyAfterTime},
             {"reject_after_time", rejectAfterTime},
             {"rekey_timeout", rekeyTimeout},
             {"keepalive_timeout", keepaliveTimeout}};
  for (const auto& n : all)
    if (n.r.lo < 1 || n.r.hi > kMaxTimerSeconds)
      return errorf("%s=%s is out of range (1-%d seconds)", n.name, n.r.str(), kMaxTimerSeconds);
  if (rejectAfterTime.lo <= rekeyAfterTime.hi)
    return errorf("reject_after_time=%s must be later than rekey_after_time=%s", rejectAfterTime.str(),
                  rekeyAfterTime.str());
  if (rejectAfterTime.lo <= keepaliveTimeout.hi + rekeyTimeout.hi)
    return errorf("reject_after_time=%s must be later than keepalive_timeout + rekey_timeout", rejectAfterTime.str());
  if (maxHandshakeAttempts < 1 || maxHandshakeAttempts > kMaxHandshakeAttemptsLimit)
    return errorf("max_handshake_attempts=%d is out of range (1-%d)", maxHandshakeAttempts, kMaxHandshakeAttemptsLimit);
  return {};
}

}  // namespace lumarin::awg

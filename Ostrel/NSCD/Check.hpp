// Whether the name-service cache daemon (nscd) is running, found by
// connecting to its socket. The answer is remembered for CACHE_TTL seconds,
// so a process probes at most once in that time.
#pragma once

#include <ctime>
#include <string_view>

namespace Ostrel::NSCD::Check {

inline constexpr std::time_t CACHE_TTL = 600;

// 1 when nscd answers on NSCD_SOCKET, else 0 (remembered, see above).
int nscd_is_running();

// nscd_is_running against another socket path (for tests); shares the
// remembered answer with it.
int _nscd_is_running(std::string_view socket_path);

// The clock the probe reads (whole seconds since the epoch); tests install
// their own. Returns the previous one. nullptr restores time(2).
using Clock = std::time_t (*)();
Clock _set_clock(Clock clock);

// Forgets the remembered answer (last_check_time back to 0).
void _forget();

}  // namespace Ostrel::NSCD::Check

// Any bytes as the daemon's answer: decoding and outcome handling must give
// a record or one of the documented decode errors, never a crash. The first
// byte chooses the sent flag, no_oterror and whether a context is set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "Ostrel/Exception.hpp"
#include "Ostrel/Logger.hpp"
#include "Ostrel/Wrap.hpp"

namespace {

class QuietSink : public Ostrel::LogSink {
 public:
  void write(Ostrel::Severity, std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    Ostrel::logger().set_sink(std::make_shared<QuietSink>());
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  namespace Protocol = Ostrel::Wrap::Protocol;
  Ostrel::Wrap::Options options{.namespace_ = std::string(Protocol::CRON_NAMESPACE),
                                .module = std::string(Protocol::CRON_MODULE),
                                .function = std::string(Protocol::FETCH_FUNCTION)};
  options.no_oterror = (flags & 2) != 0;
  if (flags & 4)
    Ostrel::context() = "fuzz";
  else
    Ostrel::context().reset();
  Ostrel::Wrap::ExchangeResult exchange;
  exchange.sent = flags & 1;
  exchange.response = boost::json::string(boost::json::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  try {
    const boost::json::object record = Ostrel::Wrap::_outcome_record(options, std::move(exchange));
    // A successful decoded record always carries the answer text.
    const boost::json::value* status = record.if_contains("status");
    const bool success =
        status && ((status->is_bool() && status->get_bool()) || (status->is_int64() && status->get_int64() != 0));
    if (success && !record.contains("response_ref")) std::abort();
  } catch (const Ostrel::Exception::Base&) {
    // the JSON error of an answer that is not JSON
  } catch (const std::runtime_error&) {
    // the escape repair's error (an unpaired surrogate)
  }
  Ostrel::Wrap::OTERROR().clear();
  return 0;
}

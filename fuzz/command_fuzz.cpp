// The front end's readers of outside input: the process status file
// (basemem), the run-time version file (bincheck), directory entry names
// (the relinked-copy search) and the daemon's answer records as the fetch
// and the install read them. The input's first byte picks the reader.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "Ostrel/BinCheck.hpp"
#include "Ostrel/Vorrel.hpp"
#include "bin/Crontab.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      std::string out;
      Ostrel::BinCheck::_basemem_text(text, out);
      break;
    }
    case 1: (void)Ostrel::BinCheck::_version_number(text); break;
    case 2: {
      auto digits = Ostrel::Vorrel::_relink_generation(text, "crontab");
      if (digits) (void)Ostrel::Vorrel::_compare_decimal(*digits, "12");
      break;
    }
    case 3: {
      boost::json::parse_options opt;
      opt.allow_invalid_utf8 = true;
      std::error_code ec;
      boost::json::value v = boost::json::parse(text, ec, {}, opt);
      if (ec || !v.is_object()) break;
      const crontab::Run run{.program_name = "crontab", .args = {}, .username = "u", .crontab_text = ""};
      (void)crontab::_fetch_outcome(run, v.as_object());
      (void)crontab::_install_outcome(run, v.as_object());
      break;
    }
  }
  return 0;
}

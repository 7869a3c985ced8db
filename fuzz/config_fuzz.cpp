// The configuration loader on TOML, YAML and JSON text: the parse, the
// environment overrides, the decode into the service's record with loose
// conversion, and the printed form, which must always load back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/config.h"
#include "check.h"
#include "service/config/codec.h"

namespace cfg = service::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  static constexpr std::string_view kFormats[] = {"toml", "yaml", "json", "YML"};
  const std::string_view format = kFormats[in.Byte() % 4];
  // Environment overrides: for a choice of variables, a value that each
  // kind of field has to convert.
  static constexpr std::string_view kEnvValues[] = {"", "1", "-7", "0x1f", "true", "a,b,,c", "1e3", "mongodb://u:p@h/"};
  const std::uint8_t env = in.Byte();
  const std::string_view text = in.Rest();

  auto tree = cfg::ParseTree(format, text);
  if (!tree) return 0;
  FUZZ_CHECK(tree->is_object());

  cfg::ApplyEnv(*tree, [env](const std::string& name) -> std::optional<std::string> {
    if (env == 0 || (name.size() + env) % 3 != 0) return std::nullopt;
    return std::string(kEnvValues[env % 8]);
  });

  auto decoded = cfg::DecodeTree<app::config::Config>(*tree);
  if (!decoded) return 0;
  const app::config::Config& c = *decoded;

  // The printed form is JSON that loads into the record without error.
  auto printed = app::config::MarshalConfig(c);
  FUZZ_CHECK(printed.has_value());
  auto back = cfg::ParseTree("json", *printed);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(cfg::DecodeTree<app::config::Config>(*back).has_value());
  return 0;
}

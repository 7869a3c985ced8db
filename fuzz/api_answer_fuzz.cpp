// Answers of the platform's REST services as the client decodes them: the
// JSON result (by status and Content-Type), the error made from a bad
// status, the media library's answers (file listing, upload result), and
// the content sniffing of uploads.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "check.h"
#include "service/api/client.h"

namespace api = service::api;
namespace json = service::util::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  static constexpr int kStatus[] = {200, 201, 204, 299, 302, 400, 401, 404, 500, 502};
  api::Response resp;
  resp.StatusCode = kStatus[in.Byte() % 10];
  resp.Header.emplace_back("Content-Type", std::string(in.Until('\n')));
  resp.Body = std::string(in.Rest());

  json::Value result;
  auto st = api::DecodeResult(resp, &result);
  const bool decoded = resp.StatusCode >= 200 && resp.StatusCode <= 299 && resp.StatusCode != 204 &&
                       api::IsJSONContentType(resp.HeaderValue("content-type"));
  if (!decoded) {
    FUZZ_CHECK(st.has_value() && result.is_null());
  } else {
    auto parsed = json::Parse(resp.Body);
    FUZZ_CHECK(st.has_value() == parsed.has_value());
    if (parsed) FUZZ_CHECK(result == *parsed);
  }
  (void)api::StatusError(resp);

  // The media library's answers.
  if (st && result.is_array()) {
    for (const auto& e : result) {
      api::MediaFileFullInfo f;
      (void)api::FromJSON(e, f);
    }
  }
  std::map<std::string, std::string> texts;
  (void)api::detail::DecodeTextMap(result, texts);

  // White space trimming is idempotent; sniffing always names a type.
  const std::string trimmed = api::TrimSpace(resp.Body);
  FUZZ_CHECK(api::TrimSpace(trimmed) == trimmed);
  FUZZ_CHECK(!api::DetectContentType(std::string_view(resp.Body).substr(0, 512)).empty());
  return 0;
}

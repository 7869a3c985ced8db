/*
 * Turns a service, a path and a parameter list into a request URL. BuildURL ties the steps
 * together: it takes the host from the configuration or, when that is empty, from the fixed table,
 * then escapes the path and appends the encoded parameters. Path and query have separate escape
 * rules that share the unreserved set. The functions keep no state between calls.
 */
#include "service/api/url.h"

#include <algorithm>
#include <array>

namespace service::api {

namespace {

// Default host names of the backend services, all listening on port 9000.
// The one place these names live.
constexpr std::array<std::pair<Service, std::string_view>, 10> kDefaultHosts{{
    {Service::kCore, "core"},
    {Service::kDriver, "driver"},
    {Service::kExt, "ext"},
    {Service::kEvent, "event"},
    {Service::kWarning, "warning"},
    {Service::kGateway, "gateway"},
    {Service::kFlow, "flow"},
    {Service::kProject, "spm"},
    {Service::kDataSource, "ds"},
    {Service::kDashboardUpgrade, "dashboard-upgrade"},
}};
constexpr std::string_view kDefaultPort = "9000";

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The parameter must be unsigned: a negative char would shift to a negative index into kHex. A
// space, 0x20, becomes "%20".
void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string DefaultEndpoint(Service s) {
  for (const auto& [service, host] : kDefaultHosts)
    if (service == s) return std::string(host) + ":" + std::string(kDefaultPort);
  return std::string();
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // "%" is not in the kept set, so an already encoded path is encoded again: "a%20b" becomes
    // "a%2520b". Callers pass plain text.
    if (Unreserved(c) || std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      AppendPercent(out, c);
  }
  return out;
}

// A literal "+" has to be percent-encoded, since it would read back as a space: "a+b c" becomes
// "a%2Bb+c".
std::string EscapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      AppendPercent(out, c);
  }
  return out;
}

std::string EncodeParams(Params params) {
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += EscapeQuery(name);
    out += '=';
    out += EscapeQuery(value);
  }
  return out;
}

std::string BuildURL(const Config& cfg, Service owner, std::string_view path, const Params& params) {
  std::string url = cfg.Schema;
  url += "://";
  // A configured Host replaces the hosts of all services and is used as written, so the default
  // port is not added to it.
  url += cfg.Host.empty() ? DefaultEndpoint(owner) : cfg.Host;
  if (!path.starts_with('/')) url += '/';
  url += EscapePath(path);
  if (!params.empty()) {
    url += '?';
    url += EncodeParams(params);
  }
  return url;
}

}  // namespace service::api

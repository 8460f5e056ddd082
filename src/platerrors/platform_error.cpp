#include "platerrors/platform_error.h"

#include "base/json.h"

namespace lumarin::platerrors {

namespace {

bool isBlank(const std::string& s) {
  for (unsigned char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  return true;
}

nlohmann::ordered_json toJSON(const PlatformError& pe) {
  nlohmann::ordered_json j;
  j["code"] = pe.code;
  j["message"] = pe.message;
  if (pe.details.is_object() && !pe.details.empty()) j["details"] = pe.details;
  if (pe.cause) j["cause"] = toJSON(*pe.cause);
  return j;
}

}  // namespace

std::string PlatformError::text() const {
  std::string out = "(" + (isBlank(code) ? std::string(InternalError) : code) + ") " + message;
  if (cause) out += ": " + cause->text();
  return out;
}

void normalize(PlatformError& pe) {
  if (isBlank(pe.code)) pe.code = InternalError;
}

PlatformErrorPtr NewPlatformError(std::string code, std::string message) {
  auto pe = std::make_shared<PlatformError>();
  pe->code = std::move(code);
  pe->message = std::move(message);
  return pe;
}

PlatformErrorPtr makePlatformError(std::string code, std::string message, nlohmann::json details,
                                   PlatformErrorPtr cause) {
  auto pe = NewPlatformError(std::move(code), std::move(message));
  pe->details = details.is_object() ? std::move(details) : nlohmann::json::object();
  pe->cause = std::move(cause);
  return pe;
}

PlatformErrorPtr ToPlatformError(const Error& err) {
  if (!err) return nullptr;
  if (const auto* p = std::any_cast<PlatformErrorPtr>(&err.payload())) {
    if (!*p) return nullptr;
    normalize(**p);
    return *p;
  }
  return NewPlatformError(InternalError, err.text());
}

Error platformErrorAsError(PlatformErrorPtr pe) {
  if (!pe) return {};
  std::string text = pe->text();
  return Error::wrap(std::move(text), {}, std::move(pe));
}

Result<std::string> MarshalJSONString(const PlatformErrorPtr& pe) {
  if (!pe) return fail(Error::make("a non-nil PlatformError is required"));
  normalize(*pe);
  return goJSON(toJSON(*pe));
}

}  // namespace lumarin::platerrors

#include "host/lumarin_error.h"

#include "base/format.h"
#include "lumarin/build_info.h"

namespace lumarin::host {

std::string detailedJsonErrorDomain() { return std::string(build::kAppIdentifier) + ".DetailedJsonError"; }

std::string PlatformErrorObject::localizedDescription() const {
  if (auto it = userInfo.find(kLocalizedDescriptionKey); it != userInfo.end()) return it->second;
  return format("The operation couldn\u2019t be completed. (%s error %d.)", domain, code);
}

Error platformErrorObjectAsError(PlatformErrorObject o) {
  std::string text = o.localizedDescription();
  return Error::wrap(std::move(text), {}, std::move(o));
}

std::string localizedDescription(const Error& err) {
  if (!err) return "";
  if (const auto* o = std::any_cast<PlatformErrorObject>(&err.payload())) return o->localizedDescription();
  return err.text();
}

LumarinError LumarinError::detailedJsonError(std::string errorCode, std::string errorJson) {
  LumarinError e(Case::detailedJsonError);
  e.text_ = std::move(errorCode);
  e.json_ = std::move(errorJson);
  return e;
}

LumarinError LumarinError::platformError(platerrors::PlatformErrorPtr pe) {
  LumarinError e(Case::platformError);
  e.record_ = std::move(pe);
  return e;
}

LumarinError LumarinError::internalError(std::string message) {
  LumarinError e(Case::internalError);
  e.text_ = std::move(message);
  return e;
}

LumarinError LumarinError::invalidConfig(std::string message) {
  LumarinError e(Case::invalidConfig);
  e.text_ = std::move(message);
  return e;
}

LumarinError LumarinError::vpnPermissionNotGranted(Error underlying) {
  LumarinError e(Case::vpnPermissionNotGranted);
  e.underlying_ = std::move(underlying);
  return e;
}

LumarinError LumarinError::setupSystemVPNFailed(Error underlying) {
  LumarinError e(Case::setupSystemVPNFailed);
  e.underlying_ = std::move(underlying);
  return e;
}

std::string LumarinError::code() const {
  switch (kind_) {
    case Case::detailedJsonError:
      return text_;
    case Case::platformError:
      return record_ ? record_->code : platerrors::InternalError;
    case Case::internalError:
      return platerrors::InternalError;
    case Case::invalidConfig:
      return platerrors::InvalidConfig;
    case Case::vpnPermissionNotGranted:
      return platerrors::VPNPermissionNotGranted;
    case Case::setupSystemVPNFailed:
      return platerrors::SetupSystemVPNFailed;
  }
  return platerrors::InternalError;
}

namespace {

// The JSON of a fresh core record, or the plain-text fallback.
std::string recordJson(const std::string& code, const std::string& message) {
  if (auto pe = platerrors::NewPlatformError(code, message)) {
    if (auto json = platerrors::MarshalJSONString(pe)) return *json;
  }
  return "error code = " + code + ", message = " + message;
}

}  // namespace

std::string LumarinError::errorJson() const {
  switch (kind_) {
    case Case::detailedJsonError:
      return json_;
    case Case::platformError:
      if (auto json = platerrors::MarshalJSONString(record_)) return *json;
      return "error code = " + code() + ", failed to fetch details";
    case Case::internalError:
    case Case::invalidConfig:
      return recordJson(code(), text_);
    case Case::vpnPermissionNotGranted:
    case Case::setupSystemVPNFailed:
      return recordJson(code(), localizedDescription(underlying_));
  }
  return "";
}

PlatformErrorObject LumarinError::toErrorObject() const {
  const std::string c = code();
  return PlatformErrorObject{
      .domain = detailedJsonErrorDomain(),
      .code = 1,
      .userInfo = {{kLocalizedDescriptionKey, c}, {kDetailedErrorCodeKey, c}, {kJsonDetailsKey, errorJson()}},
  };
}

Error newInternalLumarinError(const std::string& message) { return LumarinError::internalError(message).toError(); }

Error newInvalidConfigLumarinError(const std::string& message) {
  return LumarinError::invalidConfig(message).toError();
}

Error newLumarinErrorFrom(const platerrors::PlatformErrorPtr& pe) {
  if (!pe) return {};
  return LumarinError::platformError(pe).toError();
}

Error newLumarinErrorFrom(const Error& err) {
  if (!err) return {};
  return toLumarinError(err).toError();
}

LumarinError toLumarinError(const Error& err) {
  if (const auto* o = as<PlatformErrorObject>(err)) {
    if (auto json = o->userInfo.find(kJsonDetailsKey); json != o->userInfo.end()) {
      auto code = o->userInfo.find(kDetailedErrorCodeKey);
      return LumarinError::detailedJsonError(code != o->userInfo.end() ? code->second : platerrors::InternalError,
                                             json->second);
    }
  }
  return LumarinError::internalError(localizedDescription(err));
}

std::string marshalErrorJson(const Error& err) { return toLumarinError(err).errorJson(); }

}  // namespace lumarin::host

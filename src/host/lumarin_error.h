// The host's error enumeration and the error object it hands to the platform.
//
// A LumarinError is what the host reports for a failed start or a cancel:
// one of six cases, each with an error code and an error JSON. Crossing the
// platform it becomes a PlatformErrorObject (domain, numeric code 1, three
// user-info entries) carried inside an Error; converting such an error back
// (toLumarinError) recognises it by its user info, even when it was wrapped
// with context on the way, and yields an equivalent detailedJsonError.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "platerrors/platform_error.h"

namespace lumarin::host {

// User-info keys of the error object.
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kDetailedErrorCodeKey = "DetailedJsonError_ErrorCode";
inline constexpr const char* kJsonDetailsKey = "LumarinJsonError_JsonDetails";

// "<client identifier>.DetailedJsonError".
std::string detailedJsonErrorDomain();

// The platform's error object, as its framework keeps it.
struct PlatformErrorObject {
  std::string domain;
  long code = 0;
  std::map<std::string, std::string> userInfo;

  // The localized-description entry, or the framework's generic text.
  std::string localizedDescription() const;
  bool operator==(const PlatformErrorObject&) const = default;
};

// The object inside an Error whose text is its localized description.
Error platformErrorObjectAsError(PlatformErrorObject o);

// An error's localized description: for an error object its description,
// otherwise the error's text; empty for no error.
std::string localizedDescription(const Error& err);

class LumarinError {
 public:
  enum class Case {
    detailedJsonError,
    platformError,
    internalError,
    invalidConfig,
    vpnPermissionNotGranted,
    setupSystemVPNFailed,
  };

  static LumarinError detailedJsonError(std::string errorCode, std::string errorJson);
  static LumarinError platformError(platerrors::PlatformErrorPtr pe);
  static LumarinError internalError(std::string message);
  static LumarinError invalidConfig(std::string message);
  // Raised by the app only; the enumeration is shared with it.
  static LumarinError vpnPermissionNotGranted(Error underlying);
  static LumarinError setupSystemVPNFailed(Error underlying);

  Case kind() const { return kind_; }
  // The platform error code of the case.
  std::string code() const;
  // The error JSON of the case (see marshalErrorJson).
  std::string errorJson() const;

  // Payloads: the detailed error's code and JSON, the message of
  // internalError/invalidConfig, the core record, the underlying error.
  const std::string& text() const { return text_; }
  const std::string& detailJson() const { return json_; }
  const platerrors::PlatformErrorPtr& record() const { return record_; }
  const Error& underlying() const { return underlying_; }

  PlatformErrorObject toErrorObject() const;
  // The error object inside an Error, ready for a platform completion.
  Error toError() const { return platformErrorObjectAsError(toErrorObject()); }

 private:
  LumarinError(Case k) : kind_(k) {}
  Case kind_;
  std::string text_;  // errorCode of detailedJsonError, message of internalError/invalidConfig
  std::string json_;  // errorJson of detailedJsonError
  platerrors::PlatformErrorPtr record_;
  Error underlying_;
};

// The error objects the provider completes a failed start with.
Error newInternalLumarinError(const std::string& message);
Error newInvalidConfigLumarinError(const std::string& message);
// No error for a null record; otherwise the platformError case.
Error newLumarinErrorFrom(const platerrors::PlatformErrorPtr& pe);
// No error for no error; otherwise toLumarinError of it.
Error newLumarinErrorFrom(const Error& err);

// An error object (anywhere in the chain) with the JSON details entry gives
// detailedJsonError; any other error gives internalError with its
// localized description.
LumarinError toLumarinError(const Error& err);
inline const LumarinError& toLumarinError(const LumarinError& e) { return e; }
std::string marshalErrorJson(const Error& err);

}  // namespace lumarin::host

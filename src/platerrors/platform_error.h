// PlatformError: the one error record that crosses from the core to the host,
// identified by a stable code from a closed set. Inside the core ordinary
// Errors are used; they become a PlatformError once, at the boundary
// (ToPlatformError). A PlatformError travels inside an Error as its payload
// (platformErrorAsError), so it can be returned through Result<T>.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace lumarin::platerrors {

inline constexpr const char* InternalError = "ERR_INTERNAL_ERROR";
inline constexpr const char* InvalidConfig = "ERR_INVALID_CONFIG";
inline constexpr const char* FetchConfigFailed = "ERR_FETCH_CONFIG_FAILURE";
inline constexpr const char* ProviderError = "ERR_PROVIDER";
inline constexpr const char* RequiredRouteUnavailable = "ERR_REQUIRED_ROUTE_UNAVAILABLE";
inline constexpr const char* ProxyServerUnreachable = "ERR_PROXY_SERVER_UNREACHABLE";
inline constexpr const char* ProxyServerUDPUnsupported = "ERR_PROXY_SERVER_UDP_NOT_SUPPORTED";
inline constexpr const char* ProxyServerReadFailed = "ERR_PROXY_SERVER_READ_FAILURE";
inline constexpr const char* ProxyServerWriteFailed = "ERR_PROXY_SERVER_WRITE_FAILURE";
inline constexpr const char* SetupTrafficHandlerFailed = "ERR_TRAFFIC_HANDLER_SETUP_FAILURE";
inline constexpr const char* DataTransmissionFailed = "ERR_DATA_TRANSMISSION_FAILURE";
inline constexpr const char* DisconnectSystemVPNFailed = "ERR_SYSTEM_VPN_DISCONNECT_FAILURE";
inline constexpr const char* OperationCanceled = "ERR_OPERATION_CANCELED_BY_USER";
inline constexpr const char* ResolveIPFailed = "ERR_RESOLVE_IP_FAILURE";
inline constexpr const char* SetupSystemVPNFailed = "ERR_SYSTEM_VPN_SETUP_FAILURE";
inline constexpr const char* Unauthenticated = "ERR_CLIENT_UNAUTHENTICATED";
inline constexpr const char* VPNPermissionNotGranted = "ERR_VPN_PERMISSION_NOT_GRANTED";

struct PlatformError;
using PlatformErrorPtr = std::shared_ptr<PlatformError>;

struct PlatformError {
  std::string code;
  std::string message;
  // Structured context; encoded as "details" only when non-empty. Keys are
  // written sorted, as the JSON encoder of maps does.
  nlohmann::json details = nlohmann::json::object();
  PlatformErrorPtr cause;

  // "(CODE) message" and, with a cause, ": " and the cause's text.
  std::string text() const;
};

// A new record with the code stored unchanged (even when empty).
PlatformErrorPtr NewPlatformError(std::string code, std::string message);

// A record with code, message, details and cause.
PlatformErrorPtr makePlatformError(std::string code, std::string message, nlohmann::json details = nlohmann::json::object(),
                                   PlatformErrorPtr cause = nullptr);

// Converts any error. Only the outermost error is examined: an Error that
// carries a PlatformError as its own payload yields that same record
// (normalised: a blank code becomes ERR_INTERNAL_ERROR); any other error
// yields a new internal error with the error's text. No error: nullptr.
PlatformErrorPtr ToPlatformError(const Error& err);

// The PlatformError as an Error whose text is its text form.
Error platformErrorAsError(PlatformErrorPtr pe);

// JSON text with the keys code, message, details, cause in this order;
// the top-level record is normalised first. A null record is the error
// "a non-nil PlatformError is required".
Result<std::string> MarshalJSONString(const PlatformErrorPtr& pe);

// Rewrites a blank (empty or white-space) code to ERR_INTERNAL_ERROR.
void normalize(PlatformError& pe);

}  // namespace lumarin::platerrors

#pragma once
// Every text the page sees from the authorization wing: a refused or failed
// approval of a desktop operation. Commands pass these on unchanged.

namespace vaxo::authorization_texts {

inline constexpr char kOriginNotAllowed[] = "Desktop origin is not allowed for native authorization";
inline constexpr char kOriginUnavailable[] = "Desktop origin is unavailable";
inline constexpr char kInvalidAuthorizationId[] = "Invalid Desktop operation authorization";
inline constexpr char kInvalidOperation[] = "Invalid Desktop operation";
inline constexpr char kClientUnavailable[] = "Desktop authorization client unavailable";
inline constexpr char kAuthorizationUnavailable[] = "Desktop operation authorization unavailable";
inline constexpr char kInvalidResponse[] = "Invalid Desktop authorization response";
inline constexpr char kNotAuthorized[] = "Desktop operation was not authorized";
inline constexpr char kTypeMissing[] = "Desktop operation type is missing";
inline constexpr char kTypeNotAllowed[] = "Desktop operation type is not allowed here";

}  // namespace vaxo::authorization_texts

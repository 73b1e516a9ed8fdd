#pragma once
// Records that describe a failed authorization exchange for the page: the send
// record, the cause, transport and io records built from the failure's chain
// of causes, the connector record, and the response-read record and its timing.
//
// The chain of causes is what the HTTP client reports about a failure,
// outermost first: the stage that failed (connection, TLS, the client's own
// time-out, the HTTP layer, a body read), the operating system's I/O error
// underneath it with its errno, a JSON parse error. With libcurl the chain is
// built from the transfer's result code, CURLINFO_OS_ERRNO and what the
// exchange noted itself (see failure_chain_from_*).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/authorization/connector_progress.hpp"
#include "bridge/authorization/http_exchange.hpp"
#include "bridge/authorization/origin_class.hpp"
#include "framework/channel.hpp"
#include "support/os_error.hpp"

namespace vaxo {

// How the JSON reader failed (names agreed with the web application).
enum class JsonFailureClass { Eof, Syntax, Data, Io };
std::string_view json_failure_class_name(JsonFailureClass value);  // "json_eof", "json_syntax", ...

struct FailureCause {
  enum class Type {
    Client,    // the HTTP client itself (building the request, anything unlisted)
    Connect,   // establishing the connection failed
    Tls,       // the TLS layer
    Timeout,   // the client's own time-out
    Http,      // the HTTP layer (protocol, connection closed early)
    BodyRead,  // the HTTP layer while reading the body
    Io,        // an operating-system I/O error
    JsonParse, // the JSON reader
  };
  Type type = Type::Client;
  IoErrorKind io_kind = IoErrorKind::Other;    // Io only
  std::optional<int> raw_os_code;              // Io only: the errno, when the system returned one
  bool wraps_tls = false;                      // Io only: carries a TLS error inside
  JsonFailureClass json_class = JsonFailureClass::Syntax;  // JsonParse only
};

struct FailureChain {
  std::vector<FailureCause> causes;  // level 1 first
  bool request_failed = false;       // the client counts it as a failure of sending the request
};

inline constexpr std::size_t kMaxChainLevels = 8;

FailureChain failure_chain_from_transport(const ExchangeTransportFailure& failure);
FailureChain failure_chain_from_body(const ExchangeBodyFailure& failure);
FailureChain failure_chain_from_json(JsonFailureClass value);

// The JSON reader's failure class for a text that does not parse (none when it does).
std::optional<JsonFailureClass> classify_json_failure(std::string_view text);

// ---- classifications --------------------------------------------------------

struct CauseClassification {
  std::string io_kind;
  std::uint32_t source_depth = 0;
  bool truncated = false;
};

struct IoClassification {
  std::string io_kind;
  std::string os_family;
  std::uint32_t source_depth = 0;
};

struct TransportClassification {
  std::string io_kind_detail;
  bool native_tls_source = false;
  std::uint32_t source_depth = 0;
  bool truncated = false;
  std::optional<IoClassification> io;  // only when the first I/O error has no transport kind
};

struct ReadClassification {
  std::string kind;
  std::uint32_t source_depth = 0;
  bool truncated = false;
};

CauseClassification classify_io_error_chain(const FailureChain& chain);
TransportClassification classify_transport_error_chain(const FailureChain& chain);
ReadClassification classify_response_read_error(const FailureChain& chain);

bool chain_is_timeout(const FailureChain& chain);
bool chain_is_connect(const FailureChain& chain);

// ---- records ------------------------------------------------------------------

// The operating-system family the records name.
inline constexpr std::string_view kDiagnosticsPlatform = "linux";

struct SendRecord {
  bool timeout = false;
  bool connect = false;
  bool request = false;
  std::uint32_t elapsed_ms = 0;
  OriginClass origin_class = OriginClass::Unknown;
};

std::string send_record_json(const SendRecord& record);
std::string cause_record_json(const CauseClassification& value);
std::string io_record_json(const IoClassification& value);
std::string transport_record_json(const TransportClassification& value);
std::string connector_record_json(const ConnectorSnapshot& snapshot);
std::string read_record_json(const ReadClassification& value);
std::string timing_record_json(std::uint32_t headers_elapsed_ms, std::uint32_t read_elapsed_ms,
                               const std::optional<ConnectorSnapshot>& connector);

// Delivers one record; a missing channel or a failed delivery is ignored.
void send_diagnostic(const ChannelRef& channel, std::string record);

}  // namespace vaxo

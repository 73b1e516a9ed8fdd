/*
 * Translates libcurl result codes, errno values and JSON parse failures into a chain of causes,
 * outermost first, and reduces that chain to the small vocabularies used in diagnostic records.
 * The chain builders run first, the classifiers then walk the chain up to a fixed number of
 * levels, and the record builders write the results as JSON for a channel. The classifiers read
 * the same chain independently, so one failure can carry a different name in each record. Nothing
 * is kept between calls.
 */
#include "bridge/authorization/authorization_send_diagnostics.hpp"

#include <cerrno>

#include "support/json.hpp"

namespace vaxo {

namespace {

using Type = FailureCause::Type;

FailureCause cause(Type type) {
  FailureCause c;
  c.type = type;
  return c;
}

// A raw code is given only when a real errno exists, because its presence selects the family in
// the io record. The wraps_tls flag marks an I/O cause that merely carries a TLS failure beneath
// it.
FailureCause io_cause(IoErrorKind kind, std::optional<int> raw = std::nullopt, bool wraps_tls = false) {
  FailureCause c;
  c.type = Type::Io;
  c.io_kind = kind;
  c.raw_os_code = raw;
  c.wraps_tls = wraps_tls;
  return c;
}

FailureCause os_cause(int os_errno) { return io_cause(io_error_kind_from_errno(os_errno), os_errno); }

// Covers handshake and certificate failures as well as local TLS setup problems, such as an
// unreadable CA file. A code not listed here falls through to the later branches of
// failure_chain_from_transport.
bool is_tls_code(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// Cause record kinds: the few the page tells apart; everything else is "other".
std::string_view cause_kind_name(IoErrorKind kind) {
  // Coarser than the transport names: ConnectionRefused is "other" here but "connection_refused"
  // there.
  switch (kind) {
    case IoErrorKind::ConnectionReset: return "connection_reset";
    case IoErrorKind::ConnectionAborted: return "connection_aborted";
    case IoErrorKind::BrokenPipe: return "broken_pipe";
    case IoErrorKind::UnexpectedEof: return "unexpected_eof";
    case IoErrorKind::TimedOut: return "timed_out";
    case IoErrorKind::NotConnected: return "not_connected";
    case IoErrorKind::PermissionDenied: return "permission_denied";
    case IoErrorKind::InvalidData: return "invalid_data";
    case IoErrorKind::InvalidInput: return "invalid_input";
    default: return "other";
  }
}

// Transport record kinds: network kinds by name; none for the rest.
std::optional<std::string_view> transport_kind_name(IoErrorKind kind) {
  // Having no name is a meaningful result: it makes classify_transport_error_chain report
  // "unmapped" and add the io classification. Giving a kind a name here therefore also stops its
  // io detail from being produced.
  switch (kind) {
    case IoErrorKind::ConnectionRefused: return "connection_refused";
    case IoErrorKind::ConnectionReset: return "connection_reset";
    case IoErrorKind::ConnectionAborted: return "connection_aborted";
    case IoErrorKind::HostUnreachable: return "host_unreachable";
    case IoErrorKind::NetworkUnreachable: return "network_unreachable";
    case IoErrorKind::NetworkDown: return "network_down";
    case IoErrorKind::AddrInUse: return "addr_in_use";
    case IoErrorKind::AddrNotAvailable: return "addr_not_available";
    case IoErrorKind::BrokenPipe: return "broken_pipe";
    case IoErrorKind::UnexpectedEof: return "unexpected_eof";
    case IoErrorKind::TimedOut: return "timed_out";
    case IoErrorKind::NotConnected: return "not_connected";
    case IoErrorKind::PermissionDenied: return "permission_denied";
    case IoErrorKind::InvalidData: return "invalid_data";
    case IoErrorKind::InvalidInput: return "invalid_input";
    case IoErrorKind::WouldBlock: return "would_block";
    case IoErrorKind::Interrupted: return "interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::OutOfMemory: return "out_of_memory";
    case IoErrorKind::Other: return "other";
    default: return std::nullopt;
  }
}

// Io record kinds: the file-system kinds by name; "unknown" for the rest.
std::string_view io_record_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "not_found";
    case IoErrorKind::AlreadyExists: return "already_exists";
    case IoErrorKind::WriteZero: return "write_zero";
    case IoErrorKind::NotADirectory: return "not_a_directory";
    case IoErrorKind::IsADirectory: return "is_a_directory";
    case IoErrorKind::DirectoryNotEmpty: return "directory_not_empty";
    case IoErrorKind::ReadOnlyFilesystem: return "read_only_filesystem";
    case IoErrorKind::StaleNetworkFileHandle: return "stale_network_file_handle";
    case IoErrorKind::StorageFull: return "storage_full";
    case IoErrorKind::NotSeekable: return "not_seekable";
    case IoErrorKind::QuotaExceeded: return "quota_exceeded";
    case IoErrorKind::FileTooLarge: return "file_too_large";
    case IoErrorKind::ResourceBusy: return "resource_busy";
    case IoErrorKind::ExecutableFileBusy: return "executable_file_busy";
    case IoErrorKind::Deadlock: return "deadlock";
    case IoErrorKind::CrossesDevices: return "crosses_devices";
    case IoErrorKind::TooManyLinks: return "too_many_links";
    case IoErrorKind::InvalidFilename: return "invalid_filename";
    case IoErrorKind::ArgumentListTooLong: return "argument_list_too_long";
    default: return "unknown";
  }
}

// The raw code's family. Linux has no resolver codes among errno values, so a
// raw code is always a plain OS code here.
std::string_view os_family(const std::optional<int>& raw) {
  return raw ? "other_linux_os_code" : "no_raw_os_code";
}

// Every chain walk is bounded by this count, so deeper levels affect nothing but the truncated
// flag. A chain of exactly kMaxChainLevels causes is examined whole and does not count as
// truncated.
std::size_t examined(const FailureChain& chain) { return std::min(chain.causes.size(), kMaxChainLevels); }
bool truncated(const FailureChain& chain) { return chain.causes.size() > kMaxChainLevels; }

}  // namespace

std::string_view json_failure_class_name(JsonFailureClass value) {
  switch (value) {
    case JsonFailureClass::Eof: return "json_eof";
    case JsonFailureClass::Syntax: return "json_syntax";
    case JsonFailureClass::Data: return "json_data";
    case JsonFailureClass::Io: return "json_io";
  }
  return "json_syntax";
}

// Gives no class when the program's own reader accepts the text. The text is parsed a second time
// only after a refusal, so the extra cost falls on failures alone.
std::optional<JsonFailureClass> classify_json_failure(std::string_view text) {
  // The program's reader decides; the library's exception only names the kind.
  if (parse_json(text)) return std::nullopt;
  // Nesting beyond the limit is settled here, before the library is given the text, and counts as
  // a syntax failure.
  if (json_nesting_exceeds(text)) return JsonFailureClass::Syntax;
  // The library counts bytes from 1 and reports size + 1 when it hits the end of input. The five
  // bytes of {"a": fail at byte 6, which is past the size and gives Eof, while {a} fails at byte 2
  // of 3 and gives Syntax. The handler for the base exception has to stay last, or it would catch
  // the specific kinds first.
  try {
    Json parsed = Json::parse(text.begin(), text.end());
    (void)parsed;
    return JsonFailureClass::Syntax;  // refused by the reader's own rules (a NUL byte)
  } catch (const nlohmann::json::parse_error& e) {
    // The reader ran out of input inside the document.
    return e.byte > text.size() ? JsonFailureClass::Eof : JsonFailureClass::Syntax;
  } catch (const nlohmann::json::type_error&) {
    return JsonFailureClass::Data;
  } catch (const nlohmann::json::exception&) {
    return JsonFailureClass::Syntax;  // e.g. a number out of range
  }
}

// Builds the levels that the classifiers later number from 1. A refused connection becomes
// Connect, then Io with its errno, so the I/O cause sits at depth 2. An os_errno of zero means
// that no system code is known, and each branch then chooses its own substitute or adds no I/O
// level.
FailureChain failure_chain_from_transport(const ExchangeTransportFailure& failure) {
  FailureChain chain;
  chain.request_failed = true;
  const CURLcode code = failure.code;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // A timeout gets a single level without an I/O cause, so the I/O classifiers report
    // "not_exposed" for it and chain_is_timeout recognises it by type.
    chain.causes.push_back(cause(Type::Timeout));
  } else if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
    // The system resolver's failure surfaces as an uncategorised error without an errno.
    chain.causes.push_back(cause(Type::Connect));
    chain.causes.push_back(io_cause(IoErrorKind::Uncategorized));
  } else if (code == CURLE_COULDNT_CONNECT) {
    chain.causes.push_back(cause(Type::Connect));
    chain.causes.push_back(failure.os_errno ? os_cause(failure.os_errno) : io_cause(IoErrorKind::Other));
  } else if (is_tls_code(code)) {
    chain.causes.push_back(cause(Type::Connect));
    if (failure.os_errno) {
      chain.causes.push_back(os_cause(failure.os_errno));
    } else {
      // Without an errno the TLS failure is spread over three levels: Connect, Io of kind Other,
      // Tls. The flag on the middle level lets the transport classification see TLS even if the
      // walk ends before the last level.
      chain.causes.push_back(io_cause(IoErrorKind::Other, std::nullopt, true));
      chain.causes.push_back(cause(Type::Tls));
    }
  } else if (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) {
    chain.causes.push_back(cause(Type::Http));
    // A transfer that broke without a system code is described as the stream ending early.
    chain.causes.push_back(failure.os_errno ? os_cause(failure.os_errno) : io_cause(IoErrorKind::UnexpectedEof));
  } else if (code == CURLE_GOT_NOTHING || code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_HTTP2 ||
             code == CURLE_HTTP2_STREAM || code == CURLE_PARTIAL_FILE || code == CURLE_HTTP3) {
    chain.causes.push_back(cause(Type::Http));
  } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    chain.request_failed = false;  // the request could not be built
    chain.causes.push_back(cause(Type::Client));
  } else {
    chain.causes.push_back(cause(Type::Client));
    if (failure.os_errno) chain.causes.push_back(os_cause(failure.os_errno));
  }
  return chain;
}

// The order of the checks sets the priority. A timeout replaces everything else, and a body over
// the size cap stops at BodyRead, so no errno is attached to a limit imposed on this side. An
// early end without an errno adds an UnexpectedEof level, but other codes leave BodyRead alone.
FailureChain failure_chain_from_body(const ExchangeBodyFailure& failure) {
  FailureChain chain;
  if (failure.code == CURLE_OPERATION_TIMEDOUT) {
    chain.causes.push_back(cause(Type::Timeout));
    return chain;
  }
  chain.causes.push_back(cause(Type::BodyRead));
  if (failure.over_cap) return chain;
  if (failure.os_errno) {
    chain.causes.push_back(os_cause(failure.os_errno));
  } else if (failure.code == CURLE_PARTIAL_FILE || failure.code == CURLE_RECV_ERROR) {
    chain.causes.push_back(io_cause(IoErrorKind::UnexpectedEof));
  }
  return chain;
}

FailureChain failure_chain_from_json(JsonFailureClass value) {
  FailureChain chain;
  FailureCause c = cause(Type::JsonParse);
  c.json_class = value;
  chain.causes.push_back(c);
  return chain;
}

// Accepts both forms of timeout: the one libcurl reports for the whole exchange and a TimedOut I/O
// cause at any examined level. Connect followed by Io TimedOut therefore satisfies this test and
// chain_is_connect alike.
bool chain_is_timeout(const FailureChain& chain) {
  for (std::size_t i = 0; i < examined(chain); ++i) {
    const auto& c = chain.causes[i];
    if (c.type == Type::Timeout || (c.type == Type::Io && c.io_kind == IoErrorKind::TimedOut)) return true;
  }
  return false;
}

bool chain_is_connect(const FailureChain& chain) {
  for (std::size_t i = 0; i < examined(chain); ++i) {
    if (chain.causes[i].type == Type::Connect) return true;
  }
  return false;
}

// The meaning of source_depth depends on the outcome: the position of the first I/O cause when
// there is one, otherwise the number of levels examined. Connect, Io, Tls gives 2, and a lone
// Timeout gives "not_exposed" with 1. Truncation is filled in only when no I/O cause was found,
// since only then could a deeper level have mattered.
CauseClassification classify_io_error_chain(const FailureChain& chain) {
  CauseClassification out;
  for (std::size_t i = 0; i < examined(chain); ++i) {
    if (chain.causes[i].type == Type::Io) {
      out.io_kind = cause_kind_name(chain.causes[i].io_kind);
      out.source_depth = static_cast<std::uint32_t>(i + 1);
      return out;
    }
  }
  out.io_kind = "not_exposed";
  out.source_depth = static_cast<std::uint32_t>(examined(chain));
  out.truncated = truncated(chain);
  return out;
}

// Here source_depth is the number of levels examined, not the position of the I/O cause, so
// Connect, Io, Tls gives 3. The position is kept apart for the nested io result.
TransportClassification classify_transport_error_chain(const FailureChain& chain) {
  TransportClassification out;
  out.source_depth = static_cast<std::uint32_t>(examined(chain));
  out.truncated = truncated(chain);
  const FailureCause* first_io = nullptr;
  std::size_t first_io_level = 0;
  // The walk continues after the first I/O cause because a Tls level can lie below it. Only the
  // first I/O cause is named; later ones are ignored.
  for (std::size_t i = 0; i < examined(chain); ++i) {
    const auto& c = chain.causes[i];
    if (c.type == Type::Tls) out.native_tls_source = true;
    if (c.type == Type::Io && !first_io) {
      first_io = &c;
      first_io_level = i + 1;
    }
  }
  if (!first_io) {
    out.io_kind_detail = "not_exposed";
    return out;
  }
  if (first_io->wraps_tls) out.native_tls_source = true;
  if (auto name = transport_kind_name(first_io->io_kind)) {
    out.io_kind_detail = *name;
    return out;
  }
  // A kind without a transport name is passed on in the io result. A failed host lookup, Connect
  // then Io Uncategorized, ends as "unmapped" with the io kind "unknown", "no_raw_os_code" and
  // depth 2.
  out.io_kind_detail = "unmapped";
  out.io = IoClassification{std::string(io_record_kind_name(first_io->io_kind)),
                            std::string(os_family(first_io->raw_os_code)),
                            static_cast<std::uint32_t>(first_io_level)};
  return out;
}

// The first JsonParse or BodyRead level names the failure, but a timeout anywhere in the examined
// levels overrides it: BodyRead over Io TimedOut is reported as "timeout". An empty chain, or one
// with none of these, is "unclassified".
ReadClassification classify_response_read_error(const FailureChain& chain) {
  ReadClassification out;
  if (chain.causes.empty()) {
    out.kind = "unclassified";
    return out;
  }
  out.source_depth = static_cast<std::uint32_t>(examined(chain));
  out.truncated = truncated(chain);
  std::optional<std::string> found;
  for (std::size_t i = 0; i < examined(chain) && !found; ++i) {
    const auto& c = chain.causes[i];
    if (c.type == Type::JsonParse) found = std::string(json_failure_class_name(c.json_class));
    if (c.type == Type::BodyRead) found = "body_read";
  }
  if (chain_is_timeout(chain)) {
    out.kind = "timeout";
  } else {
    out.kind = found.value_or("unclassified");
  }
  return out;
}

// ---- records ------------------------------------------------------------------

namespace {

// Shared by the connector record and the timing record, so a change here alters both. A missing
// elapsed time is written as null, whereas missing TCP progress leaves its key out.
OrderedJson connector_object(const ConnectorSnapshot& s) {
  OrderedJson o;
  o["version"] = s.version();
  o["phase"] = connector_phase_name(s.phase);
  o["attempts"] = s.attempts;
  o["elapsedMs"] = s.elapsed_ms ? OrderedJson(*s.elapsed_ms) : OrderedJson(nullptr);
  if (s.tcp_progress) o["tcpProgress"] = tcp_progress_name(*s.tcp_progress);
  return o;
}

}  // namespace

std::string send_record_json(const SendRecord& r) {
  OrderedJson o;
  o["version"] = 1;
  o["timeout"] = r.timeout;
  o["connect"] = r.connect;
  o["request"] = r.request;
  o["elapsedMs"] = r.elapsed_ms;
  o["originClass"] = origin_class_name(r.origin_class);
  o["platform"] = kDiagnosticsPlatform;
  return dump_json(o);
}

std::string cause_record_json(const CauseClassification& v) {
  OrderedJson o;
  o["version"] = 1;
  o["ioKind"] = v.io_kind;
  o["sourceDepth"] = v.source_depth;
  o["sourceChainTruncated"] = v.truncated;
  return dump_json(o);
}

// The depth here is the position of the I/O cause in the chain, unlike the level count in the
// transport record that goes with it.
std::string io_record_json(const IoClassification& v) {
  OrderedJson o;
  o["version"] = 1;
  o["ioKind"] = v.io_kind;
  o["osFamily"] = v.os_family;
  o["sourceDepth"] = v.source_depth;
  return dump_json(o);
}

std::string transport_record_json(const TransportClassification& v) {
  OrderedJson o;
  o["version"] = 1;
  o["ioKindDetail"] = v.io_kind_detail;
  o["nativeTlsSource"] = v.native_tls_source;
  o["sourceDepth"] = v.source_depth;
  o["sourceChainTruncated"] = v.truncated;
  return dump_json(o);
}

std::string connector_record_json(const ConnectorSnapshot& snapshot) { return dump_json(connector_object(snapshot)); }

std::string read_record_json(const ReadClassification& v) {
  OrderedJson o;
  o["version"] = 1;
  o["kind"] = v.kind;
  o["sourceDepth"] = v.source_depth;
  o["sourceChainTruncated"] = v.truncated;
  return dump_json(o);
}

std::string timing_record_json(std::uint32_t headers_elapsed_ms, std::uint32_t read_elapsed_ms,
                               const std::optional<ConnectorSnapshot>& connector) {
  OrderedJson o;
  o["version"] = 1;
  o["headersElapsedMs"] = headers_elapsed_ms;
  o["readElapsedMs"] = read_elapsed_ms;
  // The key is left out entirely when there is no snapshot, rather than written as null.
  if (connector) o["connector"] = connector_object(*connector);
  return dump_json(o);
}

// Takes the record by value so that it can be moved into the channel. An empty channel is skipped,
// and both the result of send and any exception are discarded, so the caller cannot tell whether
// the record arrived and must not depend on it.
void send_diagnostic(const ChannelRef& channel, std::string record) {
  if (!channel) return;
  try {
    (void)channel->send(std::move(record));
  } catch (...) {
    // A record that cannot be delivered is dropped; the authorization goes on.
  }
}

}  // namespace vaxo

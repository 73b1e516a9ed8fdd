#pragma once
// Everything the program sends to one window's page (command answers, channel
// messages, events) goes through that window's outbox. The main thread takes
// what is pending as ONE script per turn (many messages in one evaluation; the
// cost of an evaluation is per call, not per byte), and a channel whose sender
// outruns the page waits for room, so memory stays bounded.
//
// Messages go in the order they were posted, with one exception: a long
// answer (a large file's content) goes as pieces of its text, one piece per
// batch beside the batch's other messages, so no single turn hands the web
// view all of it and nothing posted after it waits for it. Long answers that
// are due together take turns, piece by piece. The last piece of an answer
// goes only after every message posted before that answer (a command's
// channel messages arrive before its answer, whatever its length).
//
// Each document of the window is a generation with a random token. Only the
// document that asked for the token while it was current receives it; answers,
// channel messages and events carry it, and the page drops any that name
// another. Anything queued for an older generation is dropped and its
// channels fail.
//
// Two ways into the page, chosen per document when it says hello: the page
// extension (a batch is handed to the bridge as one string in a user message;
// the items are raw JSON) when the window offers it and the document's bridge
// registered with it, else script evaluation (the items are escaped for a
// string literal, off the main thread). Everything above holds for both: the
// same batches, budgets, in-flight count and drops.
//
// Platform-free: the window side supplies "schedule a flush" and sends the batches.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/channel.hpp"

namespace vaxo {

struct ChannelLimits {
  // Bytes one channel may have queued or in flight; a sender waits beyond it.
  // A single message larger than this still goes, alone.
  std::size_t max_pending_bytes = 2u << 20;
  // Message bytes one script carries at most (at least one message always
  // goes), besides one piece of a long answer.
  std::size_t max_script_bytes = 384u << 10;
  // Scripts handed to the web view and not yet finished.
  int max_scripts_in_flight = 2;
  // How long a sender waits for room before its send fails.
  std::chrono::milliseconds send_deadline{30000};
  // An answer longer than this reaches the page in pieces of at most this
  // size, which the page joins again: no turn of the main loop hands the web
  // view a whole large file at once. A batch carries one piece and is a round
  // trip to the page, so the piece sets how many round trips a long answer
  // takes; they cost most on a busy machine (measured here under load: about
  // 100 MB/s at 256 KiB, 150 MB/s at 1 MiB; idle, about 170 MB/s at either).
  std::size_t max_reply_piece_bytes = 1u << 20;
};

// Appends `text` escaped for a JavaScript string literal in double quotes.
void append_js_string_escaped(std::string& out, std::string_view text);

// The page-side entry point the scripts call.
inline constexpr std::string_view kPageDeliveryFunction = "__DESKTOP_IPC__";

enum class PageDelivery { Script, Extension };

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  using FlushRequest = std::function<void()>;

  // `extension` says whether the window can deliver through the page extension.
  Outbox(ChannelLimits limits, FlushRequest request_flush, std::string first_token, bool extension = false);
  ~Outbox();

  struct Generation {
    std::uint64_t number = 0;
    std::string token;
  };
  Generation current() const;

  // Main thread: the window shows a new document (or lost its page).
  Generation advance(std::string new_token);
  // Main thread: the window is gone. Everything pending is dropped; every send fails.
  void close();
  bool closed() const;

  // Any thread. A document asks for its token with a nonce of its own;
  // `extension_ready`: its bridge registered with the page extension. The
  // first hello of a generation chooses how that generation is delivered.
  void post_hello(std::string_view nonce, bool extension_ready = false);
  PageDelivery delivery() const;
  // Any thread. Dropped unless `generation` is still current.
  void post_reply(std::uint64_t generation, std::uint64_t call_id, bool ok, std::string_view json_text);
  // Any thread. Delivered only when the current document listens to `name`.
  void post_event(std::string_view name, std::string_view payload_json);
  bool listen(std::uint64_t generation, std::string name);
  void unlisten(std::uint64_t generation, const std::string& name);

  // A channel of the document of `generation`. When the last channel object
  // for an id goes away, the page is told it may forget its end (after every
  // message sent on it); resolve each channel argument once per call.
  ChannelRef channel(std::uint64_t generation, std::uint32_t id);

  // Main thread: the next batch to send, if any is due. For Script, `text` is
  // the script to evaluate; for Extension, the batch's JSON, with its token
  // and the hellos it answers beside it for the extension to check.
  struct Script {
    std::string text;
    std::uint64_t seq = 0;
    PageDelivery delivery = PageDelivery::Script;
    std::string token;
    std::vector<std::string> hellos;
  };
  std::optional<Script> take_script();
  // Main thread: the web view finished (or failed) the batch.
  void script_done(std::uint64_t seq);

  // Observation for tests and benchmarks.
  std::size_t queued_bytes() const;
  std::size_t peak_channel_pending_bytes() const;

 private:
  struct ChannelState {
    std::size_t pending = 0;
    bool failed = false;
  };
  class WebChannel;
  struct Item {
    std::string fragment;  // escaped JSON of one message
    std::shared_ptr<ChannelState> channel;
  };
  // An answer that goes in pieces: the fragments still to send, in order.
  struct LongAnswer {
    std::deque<std::string> pieces;
    // Messages posted before it; its last piece waits until they have gone.
    std::uint64_t after = 0;
  };
  struct Batch {
    std::uint64_t seq;
    std::vector<std::pair<std::shared_ptr<ChannelState>, std::size_t>> charges;
  };

  bool escaped_locked() const { return delivery_ == PageDelivery::Script; }
  SendResult send(const std::shared_ptr<ChannelState>& state, std::uint64_t generation, std::uint32_t id,
                  std::string json_text, const SendInterrupt* interrupt);
  // Wakes every sender waiting for room.
  void wake_senders();
  void release_channel(std::uint64_t generation, std::uint32_t id);
  void enqueue_locked(Item item);
  // The fragments that carry one answer: one, or its pieces in order.
  std::vector<std::string> reply_fragments(std::uint64_t call_id, bool ok, std::string_view json_text,
                                           bool escape) const;
  // Appends the next due piece of a long answer, if any, to the batch `text`.
  void take_piece_locked(std::string& text, bool first);
  bool want_flush_locked();
  void request_flush_if(bool want);
  void drop_all_locked();

  const ChannelLimits limits_;
  const FlushRequest request_flush_;
  const bool extension_;

  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::vector<int> room_fds_;  // eventfds of senders that wait on poll()
  std::uint64_t generation_ = 0;
  std::string token_;
  PageDelivery delivery_ = PageDelivery::Script;
  bool delivery_chosen_ = false;
  bool closed_ = false;
  bool flush_requested_ = false;
  std::deque<Item> queue_;           // messages, first in first out
  std::deque<LongAnswer> long_answers_;  // in turn: the one at the front sends next
  std::uint64_t enqueued_ = 0;       // messages ever put in queue_ (this generation)
  std::uint64_t taken_ = 0;          // of those, the ones taken into a batch
  std::size_t queued_bytes_ = 0;
  std::vector<std::string> hellos_;
  std::set<std::string> listening_;
  std::map<std::uint32_t, int> live_channels_;  // channel objects per id, current document
  std::deque<Batch> in_flight_;
  std::uint64_t next_seq_ = 1;
  std::size_t peak_channel_pending_ = 0;
};

}  // namespace vaxo

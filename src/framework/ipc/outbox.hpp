#pragma once
// Everything the program sends to one window's page (command answers, channel
// messages, events) goes through that window's outbox. The main thread takes
// what is pending as ONE script per turn (many messages in one evaluation; the
// cost of an evaluation is per call, not per byte), and a channel whose sender
// outruns the page waits for room, so memory stays bounded.
//
// A message waits only behind what it must follow. Each source keeps its own
// queue: a channel (its messages, then the note that it closed), the events,
// and each call's answer. The sources take turns, one message each, until a
// batch's budget is spent, so a trivial answer never waits behind another
// command's output. An answer follows the events posted before it and the
// messages posted before it on the channels its own call was handed (a
// streamed command's output arrives before its answer).
//
// A long answer (a large file's content) goes as pieces of its text, one piece
// per batch beside the batch's other messages, so no single turn hands the web
// view all of it. Only a few long answers take turns at once: the oldest and
// those with the least left to send (the first posted among equals), the one
// with the least left most often. So each completes and frees its text early,
// one at a time, a short one never waits for a huge one to finish, a huge one
// is never held back for good by shorter ones, and answers of one size
// complete in the order they were posted. The text is held once, as the
// command wrote it; each piece is escaped as it goes (at most one piece per
// turn). Its last piece waits for what the answer follows.
//
// Each document of the window is a generation with a random token. Only the
// document that asked for the token while it was current receives it; answers,
// channel messages and events carry it, and the page drops any that name
// another. Anything queued for an older generation is dropped and its
// channels fail, and a command still producing for it learns so (wants()).
//
// Two ways into the page, chosen per document when it says hello: the page
// extension (a batch is handed to the bridge as one string in a user message;
// the items are raw JSON) when the window offers it and the document's bridge
// registered with it, else script evaluation (the items are escaped for a
// string literal off the main thread; a long answer's piece as it goes).
// Everything above holds for both: the same batches, budgets, in-flight count
// and drops.
//
// Platform-free: the window side supplies "schedule a flush" and sends the batches.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <list>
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
  // Long answers that take turns at once; the others wait.
  std::size_t max_long_answers_at_once = 2;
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
  void post_reply(std::uint64_t generation, std::uint64_t call_id, bool ok, std::string json_text);
  // Any thread. Whether what the document of `generation` asked for can still
  // reach it: false once it was replaced or the window went, so a command
  // still producing an answer may stop.
  bool wants(std::uint64_t generation) const;
  // Any thread. Delivered only when the current document listens to `name`.
  void post_event(std::string_view name, std::string_view payload_json);
  bool listen(std::uint64_t generation, std::string name);
  void unlisten(std::uint64_t generation, const std::string& name);

  // A channel of the document of `generation`, handed to call `call` (whose
  // answer then follows what was sent on it before). When the last channel
  // object for an id goes away, the page is told it may forget its end (after
  // every message sent on it); resolve each channel argument once per call.
  ChannelRef channel(std::uint64_t generation, std::uint32_t id, std::optional<std::uint64_t> call = std::nullopt);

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
  // A source whose messages keep their order: the events, a channel, a call's answer.
  enum class Source { Events, Channel, Answer };
  using LaneKey = std::pair<Source, std::uint64_t>;
  // Waits for the messages of `lane` numbered below `seq`.
  struct After {
    LaneKey lane;
    std::uint64_t seq;
  };
  struct Item {
    std::string fragment;  // escaped JSON of one message
    std::shared_ptr<ChannelState> channel;
    std::uint64_t seq = 0;      // numbered in posting order, across sources
    std::vector<After> after;   // what it follows besides its own lane
  };
  // An answer that goes in pieces of its text.
  struct LongAnswer {
    std::uint64_t call_id = 0;
    bool ok = true;
    std::string text;      // the answer's JSON text, as the command wrote it
    std::size_t sent = 0;  // bytes of `text` gone
    std::vector<After> after;  // what its last piece follows
    std::uint64_t turn = 0;    // the batch it last went in (when posted: the next one)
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
  void enqueue_locked(LaneKey lane, Item item);
  // What an answer to `call_id` posted now follows.
  std::vector<After> answer_follows_locked(std::uint64_t call_id);
  bool ready_locked(const std::vector<After>& after) const;
  // Takes messages, the sources in turn, into the batch `text` within the budget.
  void take_messages_locked(std::string& text, Batch& batch, bool& first);
  // Appends the next piece of a long answer whose turn it is, if any.
  void take_piece_locked(std::string& text, bool first, std::uint64_t turn);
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
  // generation_ while open, kClosedGeneration once closed: read without the
  // lock by producers that ask often whether they are still wanted.
  static constexpr std::uint64_t kClosedGeneration = ~std::uint64_t{0};
  std::atomic<std::uint64_t> wanted_generation_{0};
  bool flush_requested_ = false;
  std::map<LaneKey, std::deque<Item>> lanes_;  // only sources with messages queued
  std::deque<LaneKey> turns_;                  // those sources, the next to send first
  std::list<LongAnswer> long_answers_;  // in posting order
  std::uint64_t next_item_seq_ = 0;
  std::map<std::uint64_t, std::set<std::uint32_t>> call_channels_;  // channels handed to a call not yet answered
  std::size_t queued_bytes_ = 0;
  std::vector<std::string> hellos_;
  std::set<std::string> listening_;
  std::map<std::uint32_t, int> live_channels_;  // channel objects per id, current document
  std::deque<Batch> in_flight_;
  std::uint64_t next_seq_ = 1;
  std::size_t peak_channel_pending_ = 0;
};

}  // namespace vaxo

/*
 * Queues what the program tells a page and packs it into scripts for the web view. Posting or
 * sending escapes a message into a fragment, queues it under mutex_ and, when a script may go,
 * calls the flush callback with the mutex released. take_script() then joins fragments into one
 * script, and script_done() gives back the bytes it carried. A channel's pending count covers its
 * queued and in-flight bytes, and senders wait while it is too high. Replies, listeners and
 * channels belong to a generation, so advance() drops what was meant for the previous document.
 */
#include "framework/outbox.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <climits>

#include "framework/main_thread.hpp"
#include "support/json.hpp"
#include "support/logger.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

// Appends text so that it can stand inside a double-quoted script string. Stretches that need no
// escape are copied in one go: run marks where the current stretch starts, and it is flushed when
// a byte needs replacing and once more at the end.
void append_js_string_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the current stretch copied as is
  const std::size_t n = text.size();
  out.reserve(out.size() + n + n / 8 + 16);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* replacement = nullptr;
    char unicode[7];
    std::size_t skip = 1;
    if (c == '"') {
      replacement = "\\\"";
    } else if (c == '\\') {
      replacement = "\\\\";
    } else if (c == '\n') {
      replacement = "\\n";
    } else if (c == '\r') {
      replacement = "\\r";
    } else if (c < 0x20) {
      unicode[0] = '\\';
      unicode[1] = 'u';
      unicode[2] = '0';
      unicode[3] = '0';
      unicode[4] = kHex[c >> 4];
      unicode[5] = kHex[c & 15];
      unicode[6] = 0;
      replacement = unicode;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line in older script grammars.
      replacement = static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // These characters take three UTF-8 bytes, so the loop must step over the two that follow
      // the first.
      skip = 3;
    } else {
      continue;
    }
    out.append(text.data() + run, i - run);
    out.append(replacement);
    i += skip - 1;
    run = i + 1;
  }
  out.append(text.data() + run, n - run);
}

// A handle to one page channel. It shares ownership of the outbox, so the outbox outlives its
// channels, and its destructor reports the release. The ChannelState is its own, so two handles
// with the same id have separate pending counts; queued items share it, which keeps the count
// valid after the handle is gone.
class Outbox::WebChannel final : public Channel {
 public:
  WebChannel(std::shared_ptr<Outbox> outbox, std::uint64_t generation, std::uint32_t id)
      : outbox_(std::move(outbox)), generation_(generation), id_(id), state_(std::make_shared<ChannelState>()) {}
  ~WebChannel() override { outbox_->release_channel(generation_, id_); }
  std::uint32_t id() const override { return id_; }
  bool send(std::string json_text) override {
    return outbox_->send(state_, generation_, id_, std::move(json_text), nullptr) == SendResult::Sent;
  }
  SendResult send_interruptible(std::string json_text, const SendInterrupt& interrupt) override {
    return outbox_->send(state_, generation_, id_, std::move(json_text), &interrupt);
  }

 private:
  std::shared_ptr<Outbox> outbox_;
  std::uint64_t generation_;
  std::uint32_t id_;
  std::shared_ptr<ChannelState> state_;
};

Outbox::Outbox(ChannelLimits limits, FlushRequest request_flush, std::string first_token)
    : limits_(limits), request_flush_(std::move(request_flush)), token_(std::move(first_token)) {}

Outbox::~Outbox() = default;

Outbox::Generation Outbox::current() const {
  std::lock_guard lock(mutex_);
  return {generation_, token_};
}

// Forgets all queued and in-flight work; the caller holds mutex_. The charges are taken back
// first, both from the queue and from scripts not yet reported done, because a ChannelState can
// outlive this and its count must match what is really outstanding.
void Outbox::drop_all_locked() {
  for (auto& item : queue_)
    if (item.channel) item.channel->pending -= item.fragment.size();
  queue_.clear();
  queued_bytes_ = 0;
  for (auto& batch : in_flight_)
    for (auto& [state, bytes] : batch.charges) state->pending -= bytes;
  in_flight_.clear();
  hellos_.clear();
  listening_.clear();
  live_channels_.clear();
}

// Starts a new document. Senders still waiting for the old one are woken, see the changed
// generation and fail. next_seq_ keeps counting, so a late script_done() for an old script cannot
// match a new batch. The number and token are copied under one lock, so they belong together.
Outbox::Generation Outbox::advance(std::string new_token) {
  Generation g;
  {
    std::lock_guard lock(mutex_);
    drop_all_locked();
    ++generation_;
    token_ = std::move(new_token);
    g = {generation_, token_};
  }
  wake_senders();
  return g;
}

void Outbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    drop_all_locked();
  }
  wake_senders();
}

bool Outbox::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Decides, with mutex_ held, whether the caller should ask for a flush. flush_requested_ folds
// many posts into one request until take_script() clears it, so a true result must be followed by
// request_flush_if().
bool Outbox::want_flush_locked() {
  if (closed_ || flush_requested_) return false;
  if (queue_.empty() && hellos_.empty()) return false;
  if (static_cast<int>(in_flight_.size()) >= limits_.max_scripts_in_flight) return false;
  flush_requested_ = true;
  return true;
}

// Call this without holding mutex_: a callback that enters the outbox again would otherwise
// deadlock on it.
void Outbox::request_flush_if(bool want) {
  if (want && request_flush_) request_flush_();
}

// Counts the escaped size, which is what take_script() subtracts again. A channel's item must
// already be charged to its pending count.
void Outbox::enqueue_locked(Item item) {
  queued_bytes_ += item.fragment.size();
  queue_.push_back(std::move(item));
}

// Takes no generation: the nonce goes to whichever document is current when the next script is
// taken, and advance() discards it. A hello is enough to cause a script even with no message
// queued.
void Outbox::post_hello(std::string_view nonce) {
  bool want;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    hellos_.emplace_back(nonce);
    want = want_flush_locked();
  }
  request_flush_if(want);
}

// Queues "[0,call id,1 or 0,answer]"; call 7 succeeding with true becomes "[0,7,1,true]".
// json_text is spliced in unchecked, so it must already be valid JSON. A reply to an earlier
// document is dropped.
void Outbox::post_reply(std::uint64_t generation, std::uint64_t call_id, bool ok, std::string_view json_text) {
  // Escaped piece by piece: a large answer is not copied once more on its way.
  Item item;
  item.fragment.reserve(json_text.size() + json_text.size() / 8 + 32);
  append_js_string_escaped(item.fragment, fmt::format("[0,{},{},", call_id, ok ? 1 : 0));
  append_js_string_escaped(item.fragment, json_text);
  item.fragment.push_back(']');
  bool want;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || generation != generation_) return;
    enqueue_locked(std::move(item));
    want = want_flush_locked();
  }
  request_flush_if(want);
}

// Queues "[2,name,payload]" if the current document listens for the name, and drops it otherwise.
// The name is quoted here, but the payload must already be JSON. Like replies, events have no
// channel and so are not held back by the pending limit.
void Outbox::post_event(std::string_view name, std::string_view payload_json) {
  std::string raw = "[2,";
  raw += dump_json(Json(std::string(name)));
  raw.push_back(',');
  raw.append(payload_json);
  raw.push_back(']');
  Item item;
  append_js_string_escaped(item.fragment, raw);
  bool want;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !listening_.contains(std::string(name))) return;
    enqueue_locked(std::move(item));
    want = want_flush_locked();
  }
  request_flush_if(want);
}

bool Outbox::listen(std::uint64_t generation, std::string name) {
  std::lock_guard lock(mutex_);
  if (closed_ || generation != generation_) return false;
  listening_.insert(std::move(name));
  return true;
}

void Outbox::unlisten(std::uint64_t generation, const std::string& name) {
  std::lock_guard lock(mutex_);
  if (generation == generation_) listening_.erase(name);
}

// Counts the handles per id so that the release message goes out once, after the last of them. For
// an old generation or a closed outbox a handle is still returned, but it is not counted and its
// sends fail. The outbox must be owned by a shared_ptr.
ChannelRef Outbox::channel(std::uint64_t generation, std::uint32_t id) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && generation == generation_) ++live_channels_[id];
  }
  return std::make_shared<WebChannel>(shared_from_this(), generation, id);
}

void Outbox::release_channel(std::uint64_t generation, std::uint32_t id) {
  Item item;
  append_js_string_escaped(item.fragment, fmt::format("[3,{}]", id));
  bool want;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || generation != generation_) return;
    auto it = live_channels_.find(id);
    // With two handles to one id, the first release leaves the count at 1 and stops here; the
    // second removes the entry and queues the message, behind whatever the channel sent before.
    if (it == live_channels_.end() || --it->second > 0) return;
    live_channels_.erase(it);
    enqueue_locked(std::move(item));
    want = want_flush_locked();
  }
  request_flush_if(want);
}

// Wakes both kinds of waiting sender. The eventfds are written under mutex_, so a descriptor
// cannot be unregistered and closed halfway through.
void Outbox::wake_senders() {
  {
    std::lock_guard lock(mutex_);
    for (int fd : room_fds_) eventfd_write(fd, 1);
  }
  room_.notify_all();
}

namespace {

// Resets an eventfd's readiness.
void drain_eventfd(int fd) {
  eventfd_t value;
  eventfd_read(fd, &value);
}

}  // namespace

// Queues one channel message, waiting while the channel has too much pending. Failed is permanent
// for this ChannelState, whereas Interrupted queues nothing and leaves the channel usable, so the
// caller may send the message again.
SendResult Outbox::send(const std::shared_ptr<ChannelState>& state, std::uint64_t generation, std::uint32_t id,
                        std::string json_text, const SendInterrupt* interrupt) {
  const auto interrupted = [interrupt] { return interrupt && interrupt->requested && interrupt->requested(); };
  {
    std::lock_guard lock(mutex_);
    if (state->failed) return SendResult::Failed;
  }
  if (!Json::accept(json_text)) {
    // Splicing a malformed message into a script would take the whole batch
    // (other channels, answers) down with it.
    log::error(kLogTarget, "Refused to send a malformed JSON message on channel {}", id);
    std::lock_guard lock(mutex_);
    state->failed = true;
    return SendResult::Failed;
  }
  std::string raw = fmt::format("[1,{},", id);
  raw += json_text;
  raw.push_back(']');
  // Frees the original before the escaped copy is made, so a large message is not held three times
  // over.
  json_text.clear();
  json_text.shrink_to_fit();
  Item item;
  append_js_string_escaped(item.fragment, raw);
  item.channel = state;
  const std::size_t size = item.fragment.size();
  const bool on_main = is_main_thread();
  const auto deadline = std::chrono::steady_clock::now() + limits_.send_deadline;

  // A sender that may be interrupted waits on poll() over an eventfd of its
  // own (written whenever room is made) and the interrupt's descriptor.
  UniqueFd room_fd;
  if (interrupt && !on_main) room_fd = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Declared after room_fd and so destroyed before it: the descriptor leaves room_fds_ while it is
  // still open, on whichever path the function returns.
  struct Unregister {
    Outbox* outbox;
    int fd;
    ~Unregister() {
      if (fd < 0) return;
      std::lock_guard lock(outbox->mutex_);
      auto& fds = outbox->room_fds_;
      fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
    }
  } unregister{this, -1};
  if (room_fd) {
    std::lock_guard lock(mutex_);
    room_fds_.push_back(room_fd.get());
    unregister.fd = room_fd.get();
  }

  bool want;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Checked again after each wake-up, since the outbox may have closed or moved to another
      // document meanwhile.
      if (state->failed || closed_ || generation != generation_) {
        state->failed = true;
        return SendResult::Failed;
      }
      // An idle channel may send a message of any size, or one above the limit could not go at
      // all. With a limit of 1000 and 900 pending, a fragment of 200 bytes waits; with 0 pending,
      // one of 5000 goes.
      if (state->pending == 0 || state->pending + size <= limits_.max_pending_bytes) break;
      const auto now = std::chrono::steady_clock::now();
      // The main thread delivers what is queued; it must never wait for room.
      if (on_main || now >= deadline) {
        state->failed = true;
        return SendResult::Failed;
      }
      if (interrupted() || (interrupt && interrupt->deadline && now >= *interrupt->deadline)) {
        return SendResult::Interrupted;
      }
      if (!room_fd) {
        room_.wait_until(lock, deadline);
        continue;
      }
      auto until = deadline;
      if (interrupt->deadline) until = std::min(until, *interrupt->deadline);
      // Rounded up: a remaining 0.4 ms would otherwise become a timeout of 0 and make the loop
      // spin until the deadline.
      const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd fds[2] = {{room_fd.get(), POLLIN, 0}, {interrupt->wake_fd, POLLIN, 0}};
      // Room made between this unlock and poll() is not missed: the eventfd is already registered
      // and stays readable until it is drained.
      lock.unlock();
      const int ready = ::poll(fds, interrupt->wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(wait_ms, INT_MAX)));
      if (ready > 0 && fds[0].revents) drain_eventfd(room_fd.get());
      // The descriptor must be an eventfd. Draining it loses the signal, so requested() has to
      // keep answering true for the loop to notice the interrupt.
      if (ready > 0 && interrupt->wake_fd >= 0 && fds[1].revents) drain_eventfd(interrupt->wake_fd);
      lock.lock();
    }
    // Charged under the same lock as the check above, so two senders cannot both take the last
    // room.
    state->pending += size;
    peak_channel_pending_ = std::max(peak_channel_pending_, state->pending);
    enqueue_locked(std::move(item));
    want = want_flush_locked();
  }
  request_flush_if(want);
  return SendResult::Sent;
}

// Builds the next script, or returns nothing when there is nothing to send or too many scripts are
// in flight. Clearing flush_requested_ comes first, so that later posts can ask for a flush even
// when this call returns nothing.
std::optional<Outbox::Script> Outbox::take_script() {
  std::lock_guard lock(mutex_);
  flush_requested_ = false;
  if (closed_ || (queue_.empty() && hellos_.empty())) return std::nullopt;
  if (static_cast<int>(in_flight_.size()) >= limits_.max_scripts_in_flight) return std::nullopt;

  std::string body = "{\"t\":";
  body += dump_json(Json(token_));
  body += ",\"h\":";
  body += dump_json(Json(hellos_));
  body += ",\"m\":[";
  hellos_.clear();

  std::string script;
  // At least the first message, which goes even when it is larger than a script's budget.
  const std::size_t first_bytes = queue_.empty() ? 0 : queue_.front().fragment.size();
  script.reserve(std::max(std::min(queued_bytes_, limits_.max_script_bytes), first_bytes) + 256);
  script += "window.";
  script += kPageDeliveryFunction;
  // The function is called only if the page has defined it, so a page without it ignores the
  // script.
  script += "&&window.";
  script += kPageDeliveryFunction;
  script += "(JSON.parse(\"";
  append_js_string_escaped(script, body);

  Batch batch{next_seq_++, {}};
  std::size_t bytes = 0;
  bool first = true;
  while (!queue_.empty()) {
    Item& item = queue_.front();
    // With a budget of 1000, fragments of 600, 300 and 200 bytes give a script with the first two;
    // the third stays queued.
    if (!first && bytes + item.fragment.size() > limits_.max_script_bytes) break;
    if (!first) script.push_back(',');
    // Fragments were escaped when they were made; escaping them again here would corrupt them.
    script += item.fragment;
    bytes += item.fragment.size();
    queued_bytes_ -= item.fragment.size();
    if (item.channel) batch.charges.emplace_back(std::move(item.channel), item.fragment.size());
    queue_.pop_front();
    first = false;
  }
  append_js_string_escaped(script, "]}");
  // The trailing expression makes the script evaluate to undefined whatever the page function
  // returns.
  script += "\"));void 0";
  Script out{std::move(script), batch.seq};
  in_flight_.push_back(std::move(batch));
  return out;
}

// Gives back the bytes of a finished script and wakes senders waiting for room. No flush is
// requested here: messages that stayed queued go out with the next take_script().
void Outbox::script_done(std::uint64_t seq) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const Batch& b) { return b.seq == seq; });
    if (it == in_flight_.end()) return;  // a script of an older generation
    for (auto& [state, bytes] : it->charges) state->pending -= bytes;
    in_flight_.erase(it);
  }
  wake_senders();
}

std::size_t Outbox::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

std::size_t Outbox::peak_channel_pending_bytes() const {
  std::lock_guard lock(mutex_);
  return peak_channel_pending_;
}

}  // namespace vaxo

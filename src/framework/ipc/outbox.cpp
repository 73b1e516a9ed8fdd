#include "framework/ipc/outbox.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "framework/main_thread.hpp"
#include "platform/descriptor.hpp"
#include "platform/wake_event.hpp"
#include "support/json.hpp"
#include "support/logger.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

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

namespace {

// One piece of an item in the form its batch will carry it.
void append_piece(std::string& out, std::string_view piece, bool escape) {
  if (escape)
    append_js_string_escaped(out, piece);
  else
    out.append(piece);
}

}  // namespace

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

Outbox::Outbox(ChannelLimits limits, FlushRequest request_flush, std::string first_token, bool extension)
    : limits_(limits), request_flush_(std::move(request_flush)), extension_(extension),
      token_(std::move(first_token)) {}

Outbox::~Outbox() = default;

Outbox::Generation Outbox::current() const {
  std::lock_guard lock(mutex_);
  return {generation_, token_};
}

void Outbox::drop_all_locked() {
  for (auto& item : queue_)
    if (item.channel) item.channel->pending -= item.fragment.size();
  queue_.clear();
  long_answers_.clear();
  enqueued_ = taken_ = 0;
  queued_bytes_ = 0;
  for (auto& batch : in_flight_)
    for (auto& [state, bytes] : batch.charges) state->pending -= bytes;
  in_flight_.clear();
  hellos_.clear();
  listening_.clear();
  live_channels_.clear();
}

Outbox::Generation Outbox::advance(std::string new_token) {
  Generation g;
  {
    std::lock_guard lock(mutex_);
    drop_all_locked();
    ++generation_;
    token_ = std::move(new_token);
    delivery_ = PageDelivery::Script;
    delivery_chosen_ = false;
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

bool Outbox::want_flush_locked() {
  if (closed_ || flush_requested_) return false;
  if (queue_.empty() && long_answers_.empty() && hellos_.empty()) return false;
  if (static_cast<int>(in_flight_.size()) >= limits_.max_scripts_in_flight) return false;
  flush_requested_ = true;
  return true;
}

void Outbox::request_flush_if(bool want) {
  if (want && request_flush_) request_flush_();
}

void Outbox::enqueue_locked(Item item) {
  queued_bytes_ += item.fragment.size();
  queue_.push_back(std::move(item));
  ++enqueued_;
}

void Outbox::post_hello(std::string_view nonce, bool extension_ready) {
  bool want;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Nothing of this generation is queued or in flight before its first
    // hello, so no item is ever written in the other form.
    if (!delivery_chosen_ && queue_.empty() && long_answers_.empty() && in_flight_.empty()) {
      delivery_ = extension_ && extension_ready ? PageDelivery::Extension : PageDelivery::Script;
      delivery_chosen_ = true;
    }
    hellos_.emplace_back(nonce);
    want = want_flush_locked();
  }
  request_flush_if(want);
}

PageDelivery Outbox::delivery() const {
  std::lock_guard lock(mutex_);
  return delivery_;
}

std::vector<std::string> Outbox::reply_fragments(std::uint64_t call_id, bool ok, std::string_view json_text,
                                                 bool escape) const {
  const std::string head = fmt::format("[0,{},{},", call_id, ok ? 1 : 0);
  std::vector<std::string> fragments;
  const std::size_t piece = std::max<std::size_t>(limits_.max_reply_piece_bytes, 64);
  if (head.size() + json_text.size() + 1 <= piece) {
    // Written piece by piece: a large answer is not copied once more on its way.
    std::string fragment;
    fragment.reserve(json_text.size() + (escape ? json_text.size() / 8 : 0) + 32);
    append_piece(fragment, head, escape);
    append_piece(fragment, json_text, escape);
    fragment.push_back(']');
    fragments.push_back(std::move(fragment));
    return fragments;
  }
  // The answer's text in slices that end on a character's boundary, each a
  // string in a message of its own that names the call: [4, id, slice] for
  // every slice but the last, [5, id, slice] for the last, after which the
  // page reads the joined text. Pieces of other answers may come in between.
  const std::string piece_head = fmt::format("[4,{},\"", call_id);
  const std::string last_head = fmt::format("[5,{},\"", call_id);
  std::size_t at = 0;
  for (;;) {
    std::size_t end = std::min(json_text.size(), at + piece);
    while (end < json_text.size() && end > at + 1 && (static_cast<unsigned char>(json_text[end]) & 0xC0) == 0x80)
      --end;
    const bool last = end == json_text.size();
    std::string slice = at == 0 ? head : std::string();
    slice.append(json_text.substr(at, end - at));
    if (last) slice.push_back(']');
    std::string raw = last ? last_head : piece_head;
    append_js_string_escaped(raw, slice);
    raw += "\"]";
    std::string fragment;
    append_piece(fragment, raw, escape);
    fragments.push_back(std::move(fragment));
    if (last) return fragments;
    at = end;
  }
}

void Outbox::post_reply(std::uint64_t generation, std::uint64_t call_id, bool ok, std::string_view json_text) {
  bool escape;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || generation != generation_) return;
    escape = escaped_locked();
  }
  for (;;) {
    std::vector<std::string> fragments = reply_fragments(call_id, ok, json_text, escape);
    bool want;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || generation != generation_) return;
      if (escape != escaped_locked()) {
        escape = !escape;
        continue;
      }
      if (fragments.size() == 1) {
        enqueue_locked(Item{std::move(fragments.front()), nullptr});
      } else {
        LongAnswer answer;
        answer.after = enqueued_;
        for (auto& fragment : fragments) {
          queued_bytes_ += fragment.size();
          answer.pieces.push_back(std::move(fragment));
        }
        long_answers_.push_back(std::move(answer));
      }
      want = want_flush_locked();
    }
    request_flush_if(want);
    return;
  }
}

void Outbox::post_event(std::string_view name, std::string_view payload_json) {
  std::string raw = "[2,";
  raw += dump_json(Json(std::string(name)));
  raw.push_back(',');
  raw.append(payload_json);
  raw.push_back(']');
  bool escape;
  {
    std::lock_guard lock(mutex_);
    escape = escaped_locked();
  }
  Item item;
  append_piece(item.fragment, raw, escape);
  bool want;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !listening_.contains(std::string(name))) return;
    if (escape != escaped_locked()) {
      item.fragment.clear();
      append_piece(item.fragment, raw, !escape);
    }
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

ChannelRef Outbox::channel(std::uint64_t generation, std::uint32_t id) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && generation == generation_) ++live_channels_[id];
  }
  return std::make_shared<WebChannel>(shared_from_this(), generation, id);
}

void Outbox::release_channel(std::uint64_t generation, std::uint32_t id) {
  // Plain ASCII: the same in either form.
  Item item;
  item.fragment = fmt::format("[3,{}]", id);
  bool want;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || generation != generation_) return;
    auto it = live_channels_.find(id);
    if (it == live_channels_.end() || --it->second > 0) return;
    live_channels_.erase(it);
    enqueue_locked(std::move(item));
    want = want_flush_locked();
  }
  request_flush_if(want);
}

void Outbox::wake_senders() {
  {
    std::lock_guard lock(mutex_);
    for (int fd : room_fds_) signal_wake_event(fd);
  }
  room_.notify_all();
}

SendResult Outbox::send(const std::shared_ptr<ChannelState>& state, std::uint64_t generation, std::uint32_t id,
                        std::string json_text, const SendInterrupt* interrupt) {
  const auto interrupted = [interrupt] { return interrupt && interrupt->requested && interrupt->requested(); };
  {
    std::lock_guard lock(mutex_);
    if (state->failed) return SendResult::Failed;
  }
  if (!json_well_formed(json_text)) {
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
  json_text.clear();
  json_text.shrink_to_fit();
  bool escape;
  {
    std::lock_guard lock(mutex_);
    escape = escaped_locked();
  }
  Item item;
  if (escape)
    append_js_string_escaped(item.fragment, raw);
  else
    item.fragment = std::move(raw);
  item.channel = state;
  std::size_t size = item.fragment.size();
  const bool on_main = is_main_thread();
  const auto deadline = std::chrono::steady_clock::now() + limits_.send_deadline;

  // A sender that may be interrupted waits on poll() over an eventfd of its
  // own (written whenever room is made) and the interrupt's descriptor.
  UniqueFd room_fd;
  if (interrupt && !on_main) room_fd = new_wake_event();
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
    if (escape != escaped_locked() && generation == generation_) {
      // The generation chose its form while this was written (not expected:
      // a document says hello before it can be sent anything).
      if (escape) {
        item.fragment = std::move(raw);
      } else {
        std::string escaped;
        append_js_string_escaped(escaped, item.fragment);
        item.fragment = std::move(escaped);
      }
      size = item.fragment.size();
    }
    for (;;) {
      if (state->failed || closed_ || generation != generation_) {
        state->failed = true;
        return SendResult::Failed;
      }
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
      const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      lock.unlock();
      auto ready = wait_readable(room_fd.get(), interrupt->wake_fd, std::chrono::milliseconds(wait_ms));
      if (ready && ready->first) drain_wake_event(room_fd.get());
      if (ready && ready->second) drain_wake_event(interrupt->wake_fd);
      lock.lock();
    }
    state->pending += size;
    peak_channel_pending_ = std::max(peak_channel_pending_, state->pending);
    enqueue_locked(std::move(item));
    want = want_flush_locked();
  }
  request_flush_if(want);
  return SendResult::Sent;
}

std::optional<Outbox::Script> Outbox::take_script() {
  std::lock_guard lock(mutex_);
  flush_requested_ = false;
  if (closed_ || (queue_.empty() && long_answers_.empty() && hellos_.empty())) return std::nullopt;
  if (static_cast<int>(in_flight_.size()) >= limits_.max_scripts_in_flight) return std::nullopt;
  const bool escape = escaped_locked();

  std::string head = "{\"t\":";
  head += dump_json(Json(token_));
  head += ",\"h\":";
  head += dump_json(Json(hellos_));
  head += ",\"m\":[";

  Script out;
  out.delivery = delivery_;
  std::string& text = out.text;
  // At least the first message, which goes even when it is larger than a batch's budget.
  const std::size_t first_bytes = queue_.empty() ? 0 : queue_.front().fragment.size();
  const std::size_t piece_bytes = long_answers_.empty() ? 0 : long_answers_.front().pieces.front().size();
  text.reserve(std::max(std::min(queued_bytes_, limits_.max_script_bytes), first_bytes) + piece_bytes + 256);
  if (escape) {
    text += "window.";
    text += kPageDeliveryFunction;
    text += "&&window.";
    text += kPageDeliveryFunction;
    text += "(JSON.parse(\"";
  }
  append_piece(text, head, escape);

  Batch batch{next_seq_++, {}};
  std::size_t bytes = 0;
  bool first = true;
  while (!queue_.empty()) {
    Item& item = queue_.front();
    if (!first && bytes + item.fragment.size() > limits_.max_script_bytes) break;
    if (!first) text.push_back(',');
    text += item.fragment;
    bytes += item.fragment.size();
    queued_bytes_ -= item.fragment.size();
    if (item.channel) batch.charges.emplace_back(std::move(item.channel), item.fragment.size());
    queue_.pop_front();
    ++taken_;
    first = false;
  }
  take_piece_locked(text, first);
  text += "]}";
  if (escape) text += "\"));void 0";
  out.seq = batch.seq;
  if (!escape) {
    out.token = token_;
    out.hellos = std::move(hellos_);
  }
  hellos_.clear();
  in_flight_.push_back(std::move(batch));
  return out;
}

void Outbox::take_piece_locked(std::string& text, bool first) {
  for (std::size_t turn = 0; turn < long_answers_.size(); ++turn) {
    LongAnswer& answer = long_answers_.front();
    if (answer.pieces.size() > 1 || taken_ >= answer.after) {
      if (!first) text.push_back(',');
      std::string& piece = answer.pieces.front();
      text += piece;
      queued_bytes_ -= piece.size();
      answer.pieces.pop_front();
      if (answer.pieces.empty()) {
        long_answers_.pop_front();
      } else {
        // The next answer sends next time.
        long_answers_.push_back(std::move(answer));
        long_answers_.pop_front();
      }
      return;
    }
    // Its last piece waits for messages posted before it: the next answer's turn.
    long_answers_.push_back(std::move(answer));
    long_answers_.pop_front();
  }
}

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

#include "framework/ipc/outbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "framework/main_thread.hpp"
#include "platform/descriptor.hpp"
#include "platform/wake_event.hpp"
#include "support/json.hpp"
#include "support/logger.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

namespace {

// The bytes that may need escaping: '"', '\\', control characters, and the
// first byte of U+2028 and U+2029. Everything else is copied in runs.
constexpr std::array<bool, 256> kMayEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t[0xE2] = true;
  return t;
}();

}  // namespace

void append_js_string_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the current stretch copied as is
  const std::size_t n = text.size();
  out.reserve(out.size() + n + n / 8 + 16);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kMayEscape[c]) continue;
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
    } else if (i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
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
  for (auto& [key, lane] : lanes_)
    for (auto& item : lane)
      if (item.channel) item.channel->pending -= item.fragment.size();
  lanes_.clear();
  turns_.clear();
  long_answers_.clear();
  call_channels_.clear();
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
    if (!closed_) wanted_generation_.store(generation_, std::memory_order_release);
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
    wanted_generation_.store(kClosedGeneration, std::memory_order_release);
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
  if (turns_.empty() && long_answers_.empty() && hellos_.empty()) return false;
  if (static_cast<int>(in_flight_.size()) >= limits_.max_scripts_in_flight) return false;
  flush_requested_ = true;
  return true;
}

void Outbox::request_flush_if(bool want) {
  if (want && request_flush_) request_flush_();
}

void Outbox::enqueue_locked(LaneKey key, Item item) {
  queued_bytes_ += item.fragment.size();
  item.seq = next_item_seq_++;
  auto& lane = lanes_[key];
  if (lane.empty()) turns_.push_back(key);
  lane.push_back(std::move(item));
}

std::vector<Outbox::After> Outbox::answer_follows_locked(std::uint64_t call_id) {
  std::vector<After> after{{{Source::Events, 0}, next_item_seq_}};
  if (auto it = call_channels_.find(call_id); it != call_channels_.end()) {
    for (std::uint32_t id : it->second) after.push_back({{Source::Channel, id}, next_item_seq_});
    call_channels_.erase(it);
  }
  return after;
}

bool Outbox::ready_locked(const std::vector<After>& after) const {
  for (const After& a : after) {
    auto lane = lanes_.find(a.lane);
    if (lane != lanes_.end() && lane->second.front().seq < a.seq) return false;
  }
  return true;
}

bool Outbox::wants(std::uint64_t generation) const {
  return generation != kClosedGeneration && generation == wanted_generation_.load(std::memory_order_acquire);
}

void Outbox::post_hello(std::string_view nonce, bool extension_ready) {
  bool want;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Nothing of this generation is queued or in flight before its first
    // hello, so no item is ever written in the other form.
    if (!delivery_chosen_ && lanes_.empty() && long_answers_.empty() && in_flight_.empty()) {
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

namespace {

// The answer "[0,id,ok,<json>]" as one message.
std::string answer_fragment(std::uint64_t call_id, bool ok, std::string_view json_text, bool escape) {
  const std::string head = fmt::format("[0,{},{},", call_id, ok ? 1 : 0);
  std::string fragment;
  fragment.reserve(json_text.size() + (escape ? json_text.size() / 8 : 0) + 32);
  append_piece(fragment, head, escape);
  append_piece(fragment, json_text, escape);
  fragment.push_back(']');
  return fragment;
}

}  // namespace

void Outbox::post_reply(std::uint64_t generation, std::uint64_t call_id, bool ok, std::string json_text) {
  const std::size_t piece = std::max<std::size_t>(limits_.max_reply_piece_bytes, 64);
  if (fmt::formatted_size("[0,{},{},", call_id, ok ? 1 : 0) + json_text.size() + 1 > piece) {
    // Held as it is; its pieces are cut and escaped as they go.
    bool want;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || generation != generation_) return;
      queued_bytes_ += json_text.size();
      LongAnswer answer;
      answer.call_id = call_id;
      answer.ok = ok;
      answer.text = std::move(json_text);
      answer.after = answer_follows_locked(call_id);
      answer.turn = next_seq_;
      long_answers_.push_back(std::move(answer));
      want = want_flush_locked();
    }
    request_flush_if(want);
    return;
  }
  bool escape;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || generation != generation_) return;
    escape = escaped_locked();
  }
  for (;;) {
    Item item;
    item.fragment = answer_fragment(call_id, ok, json_text, escape);
    bool want;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || generation != generation_) return;
      if (escape != escaped_locked()) {
        escape = !escape;
        continue;
      }
      item.after = answer_follows_locked(call_id);
      enqueue_locked({Source::Answer, call_id}, std::move(item));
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
    enqueue_locked({Source::Events, 0}, std::move(item));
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

ChannelRef Outbox::channel(std::uint64_t generation, std::uint32_t id, std::optional<std::uint64_t> call) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && generation == generation_) {
      ++live_channels_[id];
      if (call) call_channels_[*call].insert(id);
    }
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
    enqueue_locked({Source::Channel, id}, std::move(item));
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
    enqueue_locked({Source::Channel, id}, std::move(item));
    want = want_flush_locked();
  }
  request_flush_if(want);
  return SendResult::Sent;
}

std::optional<Outbox::Script> Outbox::take_script() {
  std::lock_guard lock(mutex_);
  flush_requested_ = false;
  if (closed_ || (turns_.empty() && long_answers_.empty() && hellos_.empty())) return std::nullopt;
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
  const std::size_t first_bytes = turns_.empty() ? 0 : lanes_.at(turns_.front()).front().fragment.size();
  const std::size_t piece_bytes = long_answers_.empty() ? 0 : limits_.max_reply_piece_bytes * 5 / 4 + 64;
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
  bool first = true;
  take_messages_locked(text, batch, first);
  take_piece_locked(text, first, batch.seq);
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

void Outbox::take_messages_locked(std::string& text, Batch& batch, bool& first) {
  std::size_t bytes = 0;
  for (bool took = true; took && !turns_.empty();) {
    took = false;
    // One round: each source with a message due sends one.
    for (std::size_t round = turns_.size(); round > 0; --round) {
      const LaneKey key = turns_.front();
      auto lane = lanes_.find(key);
      Item& item = lane->second.front();
      if (!ready_locked(item.after)) {
        turns_.pop_front();
        turns_.push_back(key);
        continue;
      }
      // Over the budget: this source goes first in the next batch.
      if (!first && bytes + item.fragment.size() > limits_.max_script_bytes) return;
      if (!first) text.push_back(',');
      text += item.fragment;
      bytes += item.fragment.size();
      queued_bytes_ -= item.fragment.size();
      if (item.channel) batch.charges.emplace_back(std::move(item.channel), item.fragment.size());
      lane->second.pop_front();
      turns_.pop_front();
      if (lane->second.empty())
        lanes_.erase(lane);
      else
        turns_.push_back(key);
      first = false;
      took = true;
    }
  }
}

void Outbox::take_piece_locked(std::string& text, bool first, std::uint64_t turn) {
  if (long_answers_.empty()) return;
  const std::size_t piece = std::max<std::size_t>(limits_.max_reply_piece_bytes, 64);
  // The end of the next piece of `a`: at most `piece` bytes, on a character's boundary.
  const auto piece_end = [piece](const LongAnswer& a) {
    std::size_t end = std::min(a.text.size(), a.sent + piece);
    while (end < a.text.size() && end > a.sent + 1 && (static_cast<unsigned char>(a.text[end]) & 0xC0) == 0x80) --end;
    return end;
  };
  // A few answers take turns: the oldest, so smaller ones posted after it
  // never hold it back for good, and those with the least left to send (the
  // first posted among equals). Of these the one with the least left goes,
  // and each of the others once it has waited more batches than there are of
  // them, so the first completes soonest and completions come apart (the
  // page parses each at once). A last piece that must wait gives its turn
  // away.
  std::vector<LongAnswer*> turns;
  for (auto& a : long_answers_) turns.push_back(&a);
  const auto by_left = [](const LongAnswer* x, const LongAnswer* y) {
    return x->text.size() - x->sent < y->text.size() - y->sent;
  };
  const std::size_t at_once = std::min(turns.size(), std::max<std::size_t>(limits_.max_long_answers_at_once, 1));
  const auto chosen = turns.begin() + static_cast<std::ptrdiff_t>(at_once);
  std::stable_sort(turns.begin() + (at_once > 1 ? 1 : 0), turns.end(), by_left);
  std::stable_sort(turns.begin(), chosen, by_left);
  LongAnswer* next = nullptr;
  LongAnswer* overdue = nullptr;
  for (std::size_t i = 0; i < at_once; ++i) {
    LongAnswer* a = turns[i];
    if (piece_end(*a) == a->text.size() && !ready_locked(a->after)) continue;
    if (!next)
      next = a;
    else if (turn - a->turn > at_once && (!overdue || a->turn < overdue->turn))
      overdue = a;
  }
  if (overdue) next = overdue;
  if (!next) return;

  // The answer's text in slices that end on a character's boundary, each a
  // string in a message of its own that names the call: [4, id, slice] for
  // every slice but the last, [5, id, slice] for the last, after which the
  // page reads the joined text "[0,id,ok,<answer>]". Pieces of other answers
  // may come in between.
  const std::size_t end = piece_end(*next);
  const bool last = end == next->text.size();
  std::string raw = fmt::format("[{},{},\"", last ? 5 : 4, next->call_id);
  raw.reserve(raw.size() + (end - next->sent) * 9 / 8 + 48);
  if (next->sent == 0) raw += fmt::format("[0,{},{},", next->call_id, next->ok ? 1 : 0);
  append_js_string_escaped(raw, std::string_view(next->text).substr(next->sent, end - next->sent));
  raw += last ? "]\"]" : "\"]";
  if (!first) text.push_back(',');
  append_piece(text, raw, escaped_locked());
  queued_bytes_ -= end - next->sent;
  next->sent = end;
  next->turn = turn;
  if (last)
    long_answers_.remove_if([next](const LongAnswer& a) { return &a == next; });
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

/*
 * Turns pixels, encoded bytes or a picked file into images held in the resource table, and hands
 * their pixels and sizes back to the page. A command that makes an image reserves an id on the
 * calling thread, then works on another thread, where the decoded size is charged to the
 * document's budget and place_image either fills the reservation or gives it up. The charge
 * travels from the budget into the image, so releasing the image returns the bytes. The budget is
 * shared by these threads and guarded by its own mutex.
 */
#include "framework/plugins/image.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "framework/host/app.hpp"
#include "framework/command_args.hpp"
#include "platform/regular_file.hpp"
#include "support/base64.hpp"
#include "support/os_error.hpp"

namespace vaxo {

// The sides are compared before the product is computed, so the multiplication runs only on sides
// within max_side and cannot wrap with 32-bit limits. By default 16384x1024 passes, being exactly
// 16,777,216 pixels, while 16384x1025 is refused.
Status check_image_size(std::uint64_t width, std::uint64_t height, const ImageLimits& limits) {
  if (width == 0 || height == 0) return err(fmt::format("image size {}x{} is empty", width, height));
  if (width > limits.max_side || height > limits.max_side || width * height > limits.max_pixels)
    return err(fmt::format("image size {}x{} is too large (at most {} pixels on a side and {} pixels in all)", width,
                           height, limits.max_side, limits.max_pixels));
  return {};
}

Result<std::shared_ptr<Image>> Image::from_rgba(std::string rgba, std::uint32_t width, std::uint32_t height,
                                                const ImageLimits& limits) {
  if (auto size = check_image_size(width, height, limits); !size) return err(size.error());
  // Widened before multiplying, as a 32-bit product could wrap under larger limits. A 2x3 image
  // needs exactly 24 bytes; shorter and longer data are both refused.
  const std::uint64_t expected = std::uint64_t{width} * height * 4;
  if (rgba.size() != expected)
    return err(fmt::format("RGBA data of {} bytes does not fit a {}x{} image ({} bytes)", rgba.size(), width, height,
                           expected));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Image>(new Image(std::move(rgba), width, height));
}

Result<std::string> read_image_file(const std::string& path, const ImageLimits& limits) {
  if (path.find('\0') != std::string::npos) return err("the image path holds a NUL character");
  if (path.empty() || path.front() != '/') return err(fmt::format("the image path is not absolute: {}", path));
  auto opened = open_for_reading(path);
  if (!opened) return err(fmt::format("could not open the image file {}: {}", path, os_error_text(opened.error())));
  // Type and size are taken from the result of the open, not from a second look at the path, which
  // could by then name another file.
  if (!S_ISREG(opened->info.st_mode)) return err(fmt::format("not a regular file: {}", path));
  const auto size = static_cast<std::uint64_t>(opened->info.st_size);
  if (size > limits.max_encoded_bytes)
    return err(fmt::format("the image file is too large: {} bytes (at most {})", size, limits.max_encoded_bytes));
  std::string bytes;
  // One byte past the limit tells a file that grew while it was read.
  if (auto read = read_to_end(opened->fd.get(), bytes, limits.max_encoded_bytes + 1, size); !read)
    return err(fmt::format("could not read the image file {}: {}", path, os_error_text(read.error())));
  // The size test above used the length at opening. With the default limit, a file that grew
  // yields up to 16,777,217 bytes here and is refused, while one of exactly 16,777,216 passes.
  if (bytes.size() > limits.max_encoded_bytes)
    return err(fmt::format("the image file is too large: more than {} bytes", limits.max_encoded_bytes));
  return bytes;
}

namespace {

// The decoded bytes charged to each document. A charge is an object whose
// end gives its bytes back, so every way an image goes returns them.
class ImageBudget : public std::enable_shared_from_this<ImageBudget> {
 public:
  explicit ImageBudget(std::uint64_t limit) : limit_(limit) {}

  // Returns an owner for the charged bytes; they stay counted until its last copy is dropped.
  Result<std::shared_ptr<const void>> charge(const PageRef& page, std::uint64_t bytes) {
    Key key{page.window, page.generation};
    {
      std::lock_guard lock(mutex_);
      std::uint64_t& used = used_[key];
      // Written as a subtraction because used + bytes could wrap. The subtraction cannot, since
      // used is raised only after this test and so stays within limit_. With the default 256 MiB,
      // four images of 64 MiB fit and a fifth of even one pixel is refused.
      if (bytes > limit_ - used) {
        const std::uint64_t in_use = used;
        // The lookup by operator[] created an entry for a new page; a refusal must not leave it
        // behind. The count was copied first because erasing ends the life of what used refers to.
        if (in_use == 0) used_.erase(key);
        return err(fmt::format("the images of this page use too much memory: {} bytes in use, {} more would pass "
                               "the limit of {} bytes; close images the page no longer needs",
                               in_use, bytes, limit_));
      }
      used += bytes;
    }
    // The void pointer hides the type but still runs ~Charge. The charge also owns the budget, so
    // an image that outlives the plugin can return its bytes; this needs the budget itself to be
    // held by a shared_ptr.
    return std::shared_ptr<const void>(std::make_shared<Charge>(shared_from_this(), std::move(key), bytes));
  }

 private:
  using Key = std::pair<std::string, std::uint64_t>;
  struct Charge {
    Charge(std::shared_ptr<ImageBudget> budget, Key key, std::uint64_t bytes)
        : budget(std::move(budget)), key(std::move(key)), bytes(bytes) {}
    // A copy would give the same bytes back twice.
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { budget->give_back(key, bytes); }
    std::shared_ptr<ImageBudget> budget;
    Key key;
    std::uint64_t bytes;
  };

  // Takes the mutex, which is not recursive, so a charge must never be dropped while the budget's
  // lock is held. The min keeps the count from wrapping below zero, and erasing an entry at zero
  // keeps the map from growing with every page generation.
  void give_back(const Key& key, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    auto it = used_.find(key);
    if (it == used_.end()) return;
    it->second -= std::min(bytes, it->second);
    if (it->second == 0) used_.erase(it);
  }

  const std::uint64_t limit_;
  std::mutex mutex_;
  // Keyed by window and generation, so a reloaded page starts at zero while images of the earlier
  // document are still being released under their own key.
  std::map<Key, std::uint64_t> used_;
};

// Callers must have held the size within the limits: two full 32-bit sides times 4 would wrap even
// in 64 bits.
std::uint64_t rgba_bytes(std::uint64_t width, std::uint64_t height) { return width * height * 4; }

// Answers a command that made an image with the id reserved for it, or with
// why not (the reservation is given back).
void place_image(ResourceTable& table, const PageRef& page, ResourceId id, Result<std::shared_ptr<Image>> image,
                 const Responder& responder) {
  // Each branch answers exactly once. An error closes the reserved id first, so a failed command
  // leaves no empty entry in the table.
  if (!image) {
    (void)table.close(page, id);
    responder.reject(image.error());
  } else if (table.place(id, std::move(*image))) {
    responder.resolve(id);
  } else {
    responder.reject(resource_not_found_error(id));  // the document went meanwhile
  }
}

class ImagePlugin final : public Plugin {
 public:
  ImagePlugin(ImageDecoder decoder, ImageLimits limits)
      : decoder_(std::move(decoder)), limits_(limits), budget_(std::make_shared<ImageBudget>(limits.max_document_bytes)) {}

  std::string name() const override { return "image"; }

  bool invoke(App& app, const std::string& command, Invocation& call) override {
    CommandArgs args(command, call.args);
    const PageRef page = page_of(call);
    ResourceTable& table = app.resources();

    if (command == "new") {
      // Up to 64 MiB of pixels are decoded on a thread of their own; the id is
      // taken while the calling document is surely current.
      const ResourceId id = table.reserve(page);
      // The thread owns the argument JSON and its own copies of the limits and the budget pointer,
      // so it needs neither the call nor this plugin after invoke returns. The args view above
      // reads call.args and must not be used once that is moved.
      run_command_on_own_thread(call.command, call.responder,
                                [app, id, page, json = std::move(call.args), limits = limits_, budget = budget_,
                                 responder = call.responder] {
                                  place_image(app.resources(), page, id,
                                              image_from_rgba(CommandArgs("new", json), limits, *budget, page),
                                              responder);
                                });
    } else if (command == "from_bytes" || command == "from_path") {
      // The id is taken while the calling document is surely current; the
      // work (reading, decoding) happens on a thread of its own.
      Result<std::string> input = command == "from_bytes" ? encoded_argument(args) : args.string("path");
      // Refused before an id is reserved, so there is nothing to give back. True is returned
      // because the command was recognised and answered.
      if (!input) {
        call.responder.reject(input.error());
        return true;
      }
      const ResourceId id = table.reserve(page);
      std::thread([app, id, page, from_path = command == "from_path", input = std::move(*input),
                   decoder = decoder_, limits = limits_, budget = budget_, responder = call.responder]() mutable {
        ResourceTable& table = app.resources();
        std::shared_ptr<const void> charge;
        // Run by the decoder when it knows the size: 1920x1080 charges 8,294,400 bytes. The charge
        // waits in the local variable, so a decode that fails afterwards gives it back when the
        // thread's function ends.
        const ImageAdmission admit = [&](std::uint32_t width, std::uint32_t height) -> Status {
          auto charged = budget->charge(page, rgba_bytes(width, height));
          if (!charged) return err(charged.error());
          charge = std::move(*charged);
          return {};
        };
        auto image = [&]() -> Result<std::shared_ptr<Image>> {
          if (!from_path) return decoder(input, limits, admit);
          // The file read is the path that resolve returns, not the text the page sent.
          auto picked = app.picked_files().resolve(input);
          if (!picked) return err(picked.error());
          auto bytes = read_image_file(*picked, limits);
          if (!bytes) return err(bytes.error());
          return decoder(*bytes, limits, admit);
        }();
        if (image && !charge) {
          // A decoder that never told the size first is charged now.
          if (auto admitted = admit((*image)->width(), (*image)->height()); !admitted) image = err(admitted.error());
        }
        // From here the image owns the charge. This comes before placing, since the page can use
        // and close the image as soon as its id is answered.
        if (image) (*image)->hold_charge(std::move(charge));
        place_image(table, page, id, std::move(image), responder);
      }).detach();
    } else if (command == "rgba" || command == "size") {
      auto rid = args.u32("rid");
      if (!rid) {
        call.responder.reject(rid.error());
        return true;
      }
      auto image = table.get<Image>(page, *rid, Image::kKind);
      if (!image) {
        call.responder.reject(image.error());
      } else if (command == "rgba") {
        // Up to 64 MiB of pixels: encoded on a thread of its own, straight
        // into the answer's text (base64 needs no escaping in JSON).
        run_command_on_own_thread(call.command, call.responder, [image = *image, responder = call.responder] {
          const std::string& rgba = image->rgba();
          std::string text;
          // The 2 extra characters are the JSON quotes, so the text need not grow while it is
          // filled.
          text.reserve(base64_encoded_size(rgba.size()) + 2);
          text.push_back('"');
          base64_encode_append(text, rgba);
          text.push_back('"');
          responder.resolve_json_text(std::move(text));
        });
      } else {
        call.responder.resolve(Json{{"width", (*image)->width()}, {"height", (*image)->height()}});
      }
    } else {
      return false;
    }
    return true;
  }

 private:
  static Result<std::shared_ptr<Image>> image_from_rgba(const CommandArgs& args, const ImageLimits& limits,
                                                        ImageBudget& budget, const PageRef& page) {
    auto text = args.string("rgbaBase64");
    if (!text) return err(text.error());
    auto width = args.u32("width");
    if (!width) return err(width.error());
    auto height = args.u32("height");
    if (!height) return err(height.error());
    // Comes before the byte count is computed, which relies on bounded sides.
    if (auto size = check_image_size(*width, *height, limits); !size) return err(size.error());
    // The size is known: a text far too long is refused before it is decoded.
    if (base64_decoded_upper_bound(text->size()) > rgba_bytes(*width, *height) + 2)
      return err(invalid_argument_error("new", "rgbaBase64", "longer than the image's pixels"));
    // Charged before decoding allocates the pixels; each error return below drops the local charge
    // and so frees the bytes.
    auto charge = budget.charge(page, rgba_bytes(*width, *height));
    if (!charge) return err(charge.error());
    auto rgba = base64_decode(*text);
    if (!rgba) return err(invalid_argument_error("new", "rgbaBase64", rgba.error()));
    // Catches data that is too short, which the upper bound above lets through.
    auto image = Image::from_rgba(std::move(*rgba), *width, *height, limits);
    if (!image) return err(image.error());
    (*image)->hold_charge(std::move(*charge));
    return image;
  }

  Result<std::string> encoded_argument(const CommandArgs& args) const {
    auto text = args.string("bytesBase64");
    if (!text) return err(text.error());
    // The slack of 2 allows for padding: eight characters ending in "==" span 6 bytes but carry
    // only 4. It could also admit data up to 2 bytes over the limit, so the exact length is tested
    // again after decoding.
    if (base64_decoded_upper_bound(text->size()) > limits_.max_encoded_bytes + 2)
      return err(fmt::format("the image data is too large (at most {} bytes)", limits_.max_encoded_bytes));
    auto bytes = base64_decode(*text);
    if (!bytes) return err(invalid_argument_error("from_bytes", "bytesBase64", bytes.error()));
    if (bytes->size() > limits_.max_encoded_bytes)
      return err(fmt::format("the image data is too large (at most {} bytes)", limits_.max_encoded_bytes));
    return std::move(*bytes);
  }

  ImageDecoder decoder_;
  ImageLimits limits_;
  std::shared_ptr<ImageBudget> budget_;
};

}  // namespace

std::shared_ptr<Plugin> make_image_plugin(ImageDecoder decoder, ImageLimits limits) {
  return std::make_shared<ImagePlugin>(std::move(decoder), limits);
}

}  // namespace vaxo

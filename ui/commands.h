#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/request.h"
#include "settings/settings.h"

namespace ulvexocr::ui {

// ---- 开始识别 ----

// What 开始识别 does with the path box's content.
struct StartDecision {
  enum class Action {
    kIgnore,  // a recognition runs already: the command is not available
    kRefuse,  // show `warning`, send nothing
    kStart,   // run RunRecognition with `settings` on a worker
  };
  Action action = Action::kIgnore;
  std::string warning;
  Settings settings;
};

// Decides 开始识别 for `path` (UTF-8, used exactly as typed): refused with a
// warning when it is empty or a setting is malformed (`load_settings`, the
// environment's LoadSettings by default), ignored while `busy`.
StartDecision DecideStart(
    std::string_view path, bool busy,
    const std::function<std::expected<Settings, std::string>()>& load_settings = LoadSettings);

// Sends an image for recognition, as RecognizeImage does.
using Recognizer = std::function<std::expected<std::string, RecognitionError>(
    ByteView image, const Settings& settings, const RequestOptions& options)>;

// The worker's whole job: reads the regular file `file` (the path as the file
// system takes it; `shown_path` is the same in UTF-8 for messages) and
// recognises it. Gives the recognised lines (CR LF between them), or the
// Chinese warning to show; an empty warning when `stop` was requested. Never
// throws: anything thrown becomes a warning. Blocks; call it off the GUI thread.
std::expected<std::string, std::string> RunRecognition(std::string_view shown_path, const std::string& file,
                                                       const Settings& settings, const Recognizer& recognize,
                                                       std::stop_token stop);

// ---- Paste and drop ----

// What the clipboard or a drag offers, as the window read it from the toolkit.
struct Offer {
  struct Url {
    std::string text;        // as offered, e.g. "file:///home/li/a.png" or "https://..."
    std::string local_path;  // the local file it names; empty for other URLs
  };
  std::vector<Url> urls;   // a file list, in its order
  bool has_image = false;  // image data, e.g. a screenshot tool's copy
  bool has_text = false;   // plain text
};

enum class OfferSource { kPaste, kDrop };

// What the window does with an offer.
struct OfferDecision {
  enum class Action {
    kIgnore,          // nothing happens (and a drag shows no drop cursor)
    kLeaveToEditor,   // the focused edit box pastes or takes the text as usual
    kRecognizeFile,   // put `path` into the path box and start the recognition
    kRecognizeImage,  // save the image data as PNG, put its path in, start
    kRefuse,          // show `warning`
  };
  Action action = Action::kIgnore;
  std::string path;
  std::string warning;
};

// Decides a paste (Ctrl+V) or a drop. A local file comes first (the first
// of several: batches are the command-line client's), then image data, so
// that a browser's copy that carries both an image and its web address is
// recognised. Only non-local URLs: a paste is refused with a warning, a drop
// is not taken. Plain text is left to the edit boxes. Nothing while `busy`.
OfferDecision DecideOffer(const Offer& offer, OfferSource source, bool busy);

// ---- Command line ----

struct StartOptions {
  bool capture = false;  // --capture: begin with a screen capture
};

// The window program's arguments (without the program name): `--capture`,
// or nothing. Anything else gives the message to print, with the usage.
std::expected<StartOptions, std::string> ParseArguments(const std::vector<std::string>& arguments);

// The window's debug print, enabled by a non-empty ULVEXOCR_PRINT_RESULTS:
// each recognition's outcome on standard output, for tests that drive the
// real program.
inline constexpr char kPrintResultsSetting[] = "ULVEXOCR_PRINT_RESULTS";

}  // namespace ulvexocr::ui

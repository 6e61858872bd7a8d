/*
 * Decides what the window's commands do and runs the recognition worker's job. DecideStart and
 * DecideOffer are pure decisions on the current input and the busy flag, and each returns an
 * action plus any warning text. RunRecognition reads the file and calls the injected recognizer,
 * turning every failure, exceptions included, into a warning string. ParseArguments checks the
 * window program's command line.
 */
#include "ui/commands.h"

#include <exception>
#include <new>
#include <utility>

#include "client/image_file.h"
#include "ui/messages.h"

namespace ulvexocr::ui {

StartDecision DecideStart(std::string_view path, bool busy,
                          const std::function<std::expected<Settings, std::string>()>& load_settings) {
  StartDecision decision;
  // Busy is checked before anything else. The default action is kIgnore with no warning, and
  // load_settings is never called.
  if (busy) return decision;
  decision.action = StartDecision::Action::kRefuse;
  if (path.empty()) {
    decision.warning = DescribeMissingPath();
    return decision;
  }
  std::expected<Settings, std::string> settings = load_settings();
  if (!settings) {
    decision.warning = DescribeBadSetting(settings.error());
    return decision;
  }
  decision.action = StartDecision::Action::kStart;
  decision.settings = std::move(*settings);
  return decision;
}

std::expected<std::string, std::string> RunRecognition(std::string_view shown_path, const std::string& file,
                                                       const Settings& settings, const Recognizer& recognize,
                                                       std::stop_token stop) {
  try {
    const std::expected<Bytes, FileError> image = ReadRegularFile(file, stop);
    // A stopped read gives an empty warning: the user asked for it.
    if (!image) return std::unexpected(DescribeUnreadableFile(shown_path, image.error()));
    // Checked again after a successful read, so that a stop requested during the read sends
    // nothing to the service.
    if (stop.stop_requested()) return std::unexpected(std::string());
    RequestOptions options;
    // The stop token moves into the request options so that the recognizer can be cancelled as
    // well. `stop` is not used after this line.
    options.cancel = std::move(stop);
    std::expected<std::string, RecognitionError> result = recognize(*image, settings, options);
    if (!result) return std::unexpected(DescribeRecognitionFailure(result.error(), settings.service_url));
    return std::move(*result);
  } catch (const std::bad_alloc&) {
    return std::unexpected(DescribeOutOfMemory());
  } catch (const std::exception& error) {
    return std::unexpected(DescribeUnexpectedFailure(error.what()));
  } catch (...) {
    return std::unexpected(DescribeUnexpectedFailure({}));
  }
}

OfferDecision DecideOffer(const Offer& offer, OfferSource source, bool busy) {
  using Action = OfferDecision::Action;
  if (busy) return {};
  for (const Offer::Url& url : offer.urls) {
    // Every URL is scanned before image data is considered. For example, a web address followed by
    // a local file picks the local file, even when image data is also offered.
    if (!url.local_path.empty()) return {Action::kRecognizeFile, url.local_path, {}};
  }
  if (offer.has_image) return {Action::kRecognizeImage, {}, {}};
  if (!offer.urls.empty()) {
    if (source == OfferSource::kDrop) return {};
    return {Action::kRefuse, {}, DescribeNonLocalFile(offer.urls.front().text)};
  }
  if (offer.has_text) return {Action::kLeaveToEditor, {}, {}};
  return {};
}

std::expected<StartOptions, std::string> ParseArguments(const std::vector<std::string>& arguments) {
  StartOptions options;
  for (const std::string& argument : arguments) {
    if (argument == "--capture") {
      options.capture = true;
    } else {
      // Stops at the first unknown argument. A repeated --capture is accepted.
      return std::unexpected("unknown argument '" + argument + "'\nusage: ulvexocr-demo [--capture]");
    }
  }
  return options;
}

}  // namespace ulvexocr::ui

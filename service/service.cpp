#include "service/service.h"

#include <httplib.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "encoding/describe.h"
#include "engine/document.h"
#include "engine/image.h"
#include "engine/image_preparation.h"
#include "pdf/recognized_pages.h"
#include "pdf/searchable_pdf.h"
#include "protocol/protocol.h"
#include "service/connections.h"
#include "service/memory_budget.h"
#include "service/peer.h"
#include "service/refusal.h"
#include "service/reply_bodies.h"

namespace ulvexocr {
namespace {

constexpr char kHealthPath[] = "/healthz";
constexpr char kJsonType[] = "application/json; charset=utf-8";
// How long a request waits for room in the memory budget before its 503.
constexpr std::chrono::seconds kBudgetPatience{2};

// What the request log needs that httplib's logger callback does not give:
// the start time and, for streamed bodies, their size. Each request runs on
// one thread from routing to logging.
struct RequestTrace {
  std::optional<std::chrono::steady_clock::time_point> start;
  std::size_t body_bytes = 0;
};
thread_local RequestTrace request_trace;

// Peer-supplied text for a log line or a message: printable ASCII only, short.
std::string Printable(std::string_view text, std::size_t max = 100) {
  std::string out;
  for (char c : text.substr(0, max)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > max) out += "...";
  return out;
}

void SetReply(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kJsonType);
}

void SetError(httplib::Response& res, int status, const std::string& message) {
  SetReply(res, status, FormatErrorReply(message));
}

void SetRefusal(httplib::Response& res, const Refusal& refusal) {
  const RefusalStatus status = StatusOf(refusal.kind);
  if (status.retry_after) res.set_header("Retry-After", "1");
  SetError(res, status.status, refusal.message);
}

std::string DefaultMessage(int status) {
  switch (status) {
    case 400:
      return "malformed HTTP request";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 408:
      return "the request came too slowly";
    case 413:
      return "the request is too large";
    case 414:
      return "the request URI is too long";
    case 415:
      return "unsupported content type or encoding";
    case 503:
      return "the service is unavailable";
    default:
      return "HTTP status " + std::to_string(status);
  }
}

std::string MediaType(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  const auto not_space = [](unsigned char c) { return c != ' ' && c != '\t'; };
  type.erase(type.begin(), std::find_if(type.begin(), type.end(), not_space));
  type.erase(std::find_if(type.rbegin(), type.rend(), not_space).base(), type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

std::string UtcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

Refusal NeverFits(std::size_t page, std::size_t pages, std::size_t bytes, std::size_t budget) {
  const std::string which = pages > 1 ? "page " + std::to_string(page + 1) + " of the document" : "the image";
  return {RefusalKind::kNeverFits, which + " needs " + std::to_string(bytes) +
                                       " bytes of memory, more than the service's whole --memory-budget of " +
                                       std::to_string(budget) + " bytes"};
}

}  // namespace

std::size_t DecodedBytesBound(FrameSize size) {
  // Leptonica decodes to at most 32 bits a pixel, in whole 32-bit words a row.
  return std::size_t{4} * (std::size_t{size.width} + 1) * size.height;
}

std::optional<std::string> BudgetWarning(const ServiceOptions& options) {
  const std::uint64_t side = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(options.max_pixels)));
  const std::size_t bound = DecodedBytesBound({static_cast<std::uint32_t>(side), static_cast<std::uint32_t>(side)});
  if (bound <= options.memory_budget) return std::nullopt;
  return "the memory budget of " + std::to_string(options.memory_budget) + " bytes cannot hold a page of " +
         std::to_string(options.max_pixels) + " pixels (" + std::to_string(bound) +
         " bytes decoded): such pages will be refused with 413";
}

struct RecognitionService::Impl {
  Impl(ServiceOptions options_in, EnginePool& pool_in)
      : options(std::move(options_in)),
        pool(pool_in),
        server(options.connections),
        budget(options.memory_budget) {}

  void Configure();
  // What a recognition answers: the protocol's lines, or the pages with
  // their geometry.
  enum class Answer { kLines, kPages, kPdf };
  void HandleRecognition(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader, Answer answer);
  void RecognizeDocument(ByteView image, httplib::Response& res, Answer answer);

  ServiceOptions options;
  EnginePool& pool;
  ConnectionServer server;
  MemoryBudget budget;
  // Guards the start of Listen() against a Stop() from another thread.
  std::mutex listen_mutex;
  bool stop_requested = false;  // guarded by listen_mutex
  bool listen_started = false;  // guarded by listen_mutex
  std::atomic<bool> listen_returned{false};

  // Serve()'s listener thread and what it found; joined on destruction.
  std::thread listener;
  std::atomic<bool> serving_ended{false};
  std::atomic<bool> listened{true};
};

void RecognitionService::Impl::Configure() {
  server.set_payload_max_length(options.max_body_bytes);

  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    request_trace = {std::chrono::steady_clock::now(), req.body.size()};
    const auto refuse = [&](RefusalKind kind, const std::string& message) {
      SetRefusal(res, {kind, message});
      // The body is left unread, so the connection cannot carry another request.
      if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
        res.set_header("Connection", "close");
      }
      return httplib::Server::HandlerResponse::Handled;
    };
    for (const char* path : {kRecognitionPath, kPagesPath, kPdfPath}) {
      if (req.path != path) continue;
      if (req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
      res.set_header("Allow", "POST");
      return refuse(RefusalKind::kWrongMethod, req.method + " is not allowed on " + path + "; use POST");
    }
    if (req.path == kHealthPath) {
      if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
      res.set_header("Allow", "GET, HEAD");
      return refuse(RefusalKind::kWrongMethod, req.method + " is not allowed on " + kHealthPath + "; use GET");
    }
    return refuse(
        RefusalKind::kNotFound, "no such path: " + Printable(req.path) + " (the service answers POST " + kRecognitionPath + ")");
  });

  server.Get(kHealthPath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain; charset=utf-8");
  });
  server.Post(kRecognitionPath, [this](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
    HandleRecognition(req, res, reader, Answer::kLines);
  });
  server.Post(kPagesPath, [this](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
    HandleRecognition(req, res, reader, Answer::kPages);
  });
  server.Post(kPdfPath, [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
    HandleRecognition(req, res, reader, Answer::kPdf);
  });

  // httplib's own refusals (bad request line, URI too long...) get the same
  // JSON error body as ours.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        SetError(res, res.status, DefaultMessage(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    SetError(res, 500, "internal error: " + what);
  });

  server.SetRefusalLogger([](int status, const std::string& address, const std::string& why) {
    std::fprintf(stderr, "%s connection from %s: %d %s\n", UtcTimestamp().c_str(),
                 Printable(address, 64).c_str(), status, why.c_str());
    std::fflush(stderr);
  });
  server.SetLogger([](const httplib::Request& req, const httplib::Response& res) {
    const RequestTrace trace = std::exchange(request_trace, {});
    const long long millis = trace.start ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - *trace.start)
                                               .count()
                                         : 0;
    // Never the query, headers or body: they may hold the signature or the image.
    std::fprintf(stderr, "%s %s %s %d %zu bytes %lld ms\n", UtcTimestamp().c_str(),
                 Printable(req.method, 16).c_str(), Printable(req.path).c_str(), res.status, trace.body_bytes,
                 millis);
    std::fflush(stderr);
  });
}

void RecognitionService::Impl::HandleRecognition(const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& reader, Answer answer) {
  const auto refuse = [&](RefusalKind kind, const std::string& message) {
    SetRefusal(res, {kind, message});
    // The body is left unread, so the connection cannot carry another request.
    res.set_header("Connection", "close");
  };
  const std::string content_type = req.get_header_value("Content-Type");
  if (MediaType(content_type) != kFormContentType) {
    return refuse(RefusalKind::kUnsupportedType, "the content type must be " + std::string(kFormContentType) + ", not \"" +
                           Printable(content_type) + "\"");
  }
  const bool chunked = MediaType(req.get_header_value("Transfer-Encoding")) == "chunked";
  if (!chunked && !req.has_header("Content-Length")) {
    return refuse(RefusalKind::kNoLength, "the request needs a Content-Length or a chunked body");
  }
  const std::string too_large_message =
      "the request body is larger than " + std::to_string(options.max_body_bytes) + " bytes";
  const std::size_t announced =
      chunked ? options.max_body_bytes
              : std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
  if (announced > options.max_body_bytes) return refuse(RefusalKind::kTooLarge, too_large_message);

  // The image's bytes are all that the body leaves in memory: they are
  // reserved from the budget as they arrive, ahead of the room they grow
  // into (old and new while the image moves), never from the length a
  // client merely announces.
  const std::size_t image_limit = MaxImageBytes(announced);
  if (!chunked && image_limit > budget.capacity()) {
    return refuse(RefusalKind::kNeverFits, "an upload of " + std::to_string(announced) + " bytes may carry " +
                                               std::to_string(image_limit) +
                                               " bytes of image, more than the service's whole --memory-budget of " +
                                               std::to_string(budget.capacity()) + " bytes");
  }
  std::optional<MemoryBudget::Reservation> upload = budget.Reserve(0, kBudgetPatience);
  RecognitionFormDecoder decoder(0);
  bool too_large = false, malformed = false, bad_signature = false, no_memory = false, signature_checked = false;
  std::size_t received = 0;
  const auto make_room = [&](std::size_t piece) {
    const std::size_t needed = std::min(image_limit, decoder.image_size() + piece / 4 * 3 + 3);
    if (needed <= decoder.image_capacity()) return true;
    // Doubling: the image moves a few times, not once a piece.
    constexpr std::size_t kFirstRoom = 64 * 1024;
    const std::size_t room = std::clamp(std::max(2 * decoder.image_capacity(), kFirstRoom), needed, image_limit);
    auto grown = budget.Reserve(room, kBudgetPatience);
    if (!grown) return false;
    decoder.ReserveImage(room);
    upload = std::move(grown);
    return true;
  };
  const bool read = reader([&](const char* data, std::size_t size) {
    request_trace.body_bytes += size;
    received += size;
    // httplib holds a body to its Content-Length; a chunked body is checked here.
    if (received > announced) {
      too_large = true;
      return false;
    }
    if (!make_room(size)) {
      no_memory = true;
      return false;
    }
    malformed = !decoder.Feed(std::string_view(data, size));
    // The client sends the signature before the image: a wrong one is
    // refused before the image takes any time or memory.
    if (!signature_checked) {
      if (const auto signature = decoder.EndedSignature()) {
        signature_checked = true;
        bad_signature = !ConstantTimeEquals(*signature, options.signature);
        if (bad_signature) return false;
      }
    }
    return !malformed;
  });
  const auto refuse_signature = [&] {
    refuse(RefusalKind::kBadSignature, std::string("wrong signature in form field \"") + kSignatureField + "\"");
  };
  if (bad_signature) return refuse_signature();
  if (no_memory) {
    return refuse(RefusalKind::kBusy, "the service has no memory to spare for an upload of " +
                                          std::to_string(announced) + " bytes now; try again later");
  }
  if (too_large || res.status == 413) return refuse(RefusalKind::kTooLarge, too_large_message);
  if (!read) {
    switch (ConnectionServer::LastBodyReadFailure()) {
      case BodyReadFailure::kTooSlow: {
        const ConnectionLimits& limits = server.limits();
        return refuse(RefusalKind::kTooSlow,
                      "the request body came slower than " + std::to_string(limits.min_body_rate) +
                          " bytes per second after its first " + DescribeDuration(limits.body_grace));
      }
      case BodyReadFailure::kStopping:
        return refuse(RefusalKind::kStopping, "the service is stopping");
      case BodyReadFailure::kNone:
      case BodyReadFailure::kClosed:
        break;
    }
    return refuse(RefusalKind::kMalformed, malformed ? decoder.Finish().error : "the request body could not be read");
  }

  DecodedRecognitionForm form = decoder.Finish();
  if (!form) return SetRefusal(res, {RefusalKind::kMalformed, form.error});
  if (!signature_checked && !ConstantTimeEquals(form.signature, options.signature)) {
    return SetRefusal(res, {RefusalKind::kBadSignature, std::string("wrong signature in form field \"") + kSignatureField + "\""});
  }
  // Pages of the room that the image did not fill were never touched.
  upload->ShrinkTo(form.image.size());
  RecognizeDocument(form.image, res, answer);
}

void RecognitionService::Impl::RecognizeDocument(ByteView image, httplib::Response& res, Answer answer) {
  if (answer == Answer::kPdf && options.pdf_font.empty()) {
    return SetRefusal(res, {RefusalKind::kNotAvailable, "this service has no glyphless font for PDFs (--pdf-font)"});
  }
  auto document = OpenDocument(image, {options.max_pixels, options.max_pages, options.pdf_renderer});
  if (!document) {
    const bool too_large = document.error().kind == ImageError::Kind::kTooLarge;
    return SetRefusal(res, {too_large ? RefusalKind::kTooLarge : RefusalKind::kMalformed, document.error().message});
  }
  if ((*document)->is_pdf() && options.pdf_renderer.empty()) {
    return SetRefusal(res, {RefusalKind::kNotAvailable, "this service cannot render PDF pages (--pdf-renderer)"});
  }
  // A page that could never fit the whole budget is refused now, not told
  // to retry: from its header's size, before anything is decoded.
  const std::size_t pages = (*document)->page_count();
  for (std::size_t page = 0; page < pages; ++page) {
    const std::size_t bound = DecodedBytesBound((*document)->page_size(page));
    if (bound > budget.capacity()) {
      return SetRefusal(res, NeverFits(page, pages, bound, budget.capacity()));
    }
  }
  // Waiting requests hold only their compressed image; at most one decoded
  // page per engine is in memory.
  auto lease = pool.Acquire();
  if (!lease) {
    if (lease.error() == EnginePool::Refusal::kQueueFull) {
      return SetRefusal(res, {RefusalKind::kBusy, "too many requests are waiting for recognition; try again later"});
    }
    return SetRefusal(res, {RefusalKind::kStopping, "the service is stopping"});
  }
  // A TIFF's orientation is applied by its decoder, page by page.
  const int orientation = ReadJpegOrientation(image);
  std::optional<PeerWatch> peer;
  if (pages > 1) peer.emplace(ConnectionServer::CurrentSocket());
  std::vector<RecognizedPage> recognized;
  // A page waits for room as long as its recognition may take: it already
  // holds an engine, and the pages holding the room end within that limit,
  // so two large photos on two engines take turns instead of the second
  // being refused.
  const auto page_patience = std::max<std::chrono::milliseconds>(options.timeout, kBudgetPatience);
  const auto no_room = [](std::size_t bytes) {
    return Refusal{RefusalKind::kBusy, "the service has no memory to spare for the " + std::to_string(bytes) +
                                           " bytes of this image's pixels now; try again later"};
  };
  // A searchable PDF of images holds each page as shown, kept small until
  // the end: deflated, or the upload itself for a JPEG shown as stored.
  const bool pdf_of_images = answer == Answer::kPdf && !(*document)->is_pdf();
  std::vector<pdf::PageImage> shown_pages;
  for (std::size_t page = 0; page < pages; ++page) {
    if (page > 0 && peer->Gone()) {
      return SetRefusal(res, {RefusalKind::kClientGone, "the client went away after page " + std::to_string(page) +
                                                            " of " + std::to_string(pages)});
    }
    // The decoder's pixels are held from the budget before it runs, from
    // the size the header gave.
    const std::size_t decoded_bound = DecodedBytesBound((*document)->page_size(page));
    auto pixels = budget.Reserve(decoded_bound, page_patience, pool.stop_flag());
    if (!pixels) return SetRefusal(res, no_room(decoded_bound));
    // The time limit is per page: its rendering (a PDF's renderer is killed
    // at it) and its recognition share it.
    const auto page_deadline = std::chrono::steady_clock::now() + options.timeout;
    auto pix = (*document)->Page(page, {page_deadline, &pool.stop_flag()});
    if (!pix) {
      switch (pix.error().kind) {
        case ImageError::Kind::kTimedOut:
          return SetRefusal(res, {RefusalKind::kTimedOut, pix.error().message + " (" +
                                                              std::to_string(options.timeout.count()) + " ms)"});
        case ImageError::Kind::kStopped:
          return SetRefusal(res, {RefusalKind::kStopping, "the service is stopping"});
        default:
          return SetRefusal(res, {RefusalKind::kMalformed, pix.error().message});
      }
    }
    // Only a request with an engine decodes, one page at a time, so the
    // pixels in memory are at most one page's per engine, with what its
    // preparation makes of it and what the engine holds while it reads it;
    // they count against the budget with the uploads.
    const PreparationSteps steps = options.preparation.value_or((*lease)->preparation());
    const std::size_t page_bytes = PixBytes(**pix) +
                                   PreparationBytes(**pix, orientation, steps, options.max_pixels) +
                                   (*lease)->WorkingBytes(**pix);
    if (page_bytes > budget.capacity()) {
      return SetRefusal(res, NeverFits(page, pages, page_bytes, budget.capacity()));
    }
    std::optional<MemoryBudget::Reservation> more;
    if (page_bytes > pixels->size()) {
      more = budget.Reserve(page_bytes - pixels->size(), page_patience, pool.stop_flag());
      if (!more) return SetRefusal(res, no_room(page_bytes));
    } else {
      pixels->ShrinkTo(page_bytes);
    }
    // Boxes are given on the page as it is meant to be seen, before any
    // enlargement for the engine.
    const bool turned = steps.orient && orientation >= 5 && orientation <= 8;
    const int width = static_cast<int>(pixGetWidth(pix->get()));
    const int height = static_cast<int>(pixGetHeight(pix->get()));
    int page_orientation = orientation;
    if (pdf_of_images) {
      if (steps.orient && orientation > 1) {
        *pix = Orient(**pix, orientation);
        page_orientation = 1;
      }
      const bool as_stored = pages == 1 && page_orientation == orientation;
      shown_pages.push_back(pdf::PageImageOf(**pix, as_stored ? image : ByteView()));
    }
    auto prepared = PrepareImage(std::move(*pix), page_orientation, steps, options.max_pixels);
    if (!prepared) return SetRefusal(res, {RefusalKind::kOutOfMemory, prepared.error()});

    // A time-out or stop ends the whole request.
    const auto time_left = std::max(std::chrono::ceil<std::chrono::milliseconds>(page_deadline - std::chrono::steady_clock::now()),
                                    std::chrono::milliseconds(1));
    auto page_lines = (*lease)->RecognizePage(**prepared, time_left, pool.stop_flag());
    if (!page_lines) {
      switch (page_lines.error()) {
        case RecognitionFailure::kTimedOut:
          return SetRefusal(res, {RefusalKind::kTimedOut, "the recognition took longer than " +
                                                              std::to_string(options.timeout.count()) +
                                                              " ms and was stopped"});
        case RecognitionFailure::kStopped:
          return SetRefusal(res, {RefusalKind::kStopping, "the service is stopping"});
        case RecognitionFailure::kFailed:
          return SetRefusal(res, {RefusalKind::kEngineFailed, "the engine could not recognise the image"});
      }
    }
    ResizePage(*page_lines, turned ? height : width, turned ? width : height);
    recognized.push_back(std::move(*page_lines));
  }
  if (answer == Answer::kPages) return SetReply(res, 200, FormatPagesReply(recognized));
  if (answer == Answer::kPdf) {
    std::expected<std::string, std::string> pdf_file;
    if ((*document)->is_pdf()) {
      // A page with text of its own keeps just that: a second layer would
      // give every search two hits and every copy the text twice.
      std::vector<std::vector<pdf::TextLine>> lines;
      for (std::size_t i = 0; i < recognized.size(); ++i) {
        lines.push_back((*document)->HasText(i) ? std::vector<pdf::TextLine>() : pdf::TextLinesOf(recognized[i]));
      }
      pdf_file = pdf::AddTextLayer(image, lines, kPdfDpi, options.pdf_font);
    } else {
      std::vector<pdf::Page> pdf_pages;
      for (std::size_t i = 0; i < recognized.size(); ++i) {
        pdf_pages.push_back({std::move(shown_pages[i]), pdf::TextLinesOf(recognized[i])});
      }
      pdf_file = pdf::WriteSearchablePdf(pdf_pages, options.pdf_font);
    }
    // QPDF refuses what it cannot read of an uploaded PDF; a PDF of our own
    // pages that cannot be written is ours to answer for.
    if (!pdf_file) {
      return SetRefusal(res, {(*document)->is_pdf() ? RefusalKind::kMalformed : RefusalKind::kAnswerFailed,
                              pdf_file.error()});
    }
    res.status = 200;
    res.set_content(std::move(*pdf_file), "application/pdf");
    return;
  }
  std::vector<std::string> lines;
  for (const RecognizedPage& page : recognized) {
    for (const RecognizedLine& line : page.lines) lines.push_back(line.text);
  }
  SetReply(res, 200, FormatLinesReply(lines));
}

RecognitionService::RecognitionService(ServiceOptions options, EnginePool& pool)
    : impl_(std::make_unique<Impl>(std::move(options), pool)) {
  impl_->Configure();
}

RecognitionService::~RecognitionService() {
  if (impl_->listener.joinable()) {
    Stop();
    impl_->listener.join();
  }
}

std::expected<std::string, std::string> RecognitionService::Bind() {
  const ServiceOptions& options = impl_->options;
  int port = options.port;
  if (port == 0) {
    port = impl_->server.bind_to_any_port(options.host);
  } else if (!impl_->server.bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port < 0) {
    return std::unexpected("cannot listen on " + options.host + ":" + std::to_string(options.port) +
                           " (address in use, or not an address of this machine)");
  }
  const bool ipv6 = options.host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(port);
}

bool RecognitionService::Listen() {
  {
    std::lock_guard lock(impl_->listen_mutex);
    if (impl_->stop_requested) {
      impl_->listen_returned = true;
      return true;
    }
    impl_->listen_started = true;
  }
  const bool ok = impl_->server.listen_after_bind();
  impl_->listen_returned = true;
  std::lock_guard lock(impl_->listen_mutex);
  return ok || impl_->stop_requested;
}

void RecognitionService::Stop() {
  bool listen_started = false;
  {
    std::lock_guard lock(impl_->listen_mutex);
    impl_->stop_requested = true;
    listen_started = impl_->listen_started;
  }
  impl_->pool.Stop();
  // A Listen() that comes later returns at once. One that has begun is
  // about to run the server, or has returned: httplib's stop() only acts on
  // a running server, so wait for one or the other.
  if (!listen_started) return;
  while (!impl_->listen_returned && !impl_->server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (impl_->server.is_running()) impl_->server.stop();
}

RecognitionService::ServeOutcome RecognitionService::Serve(const StopWaiter& wait_for_stop,
                                                           std::chrono::milliseconds grace) {
  impl_->listener = std::thread([this] {
    impl_->listened = Listen();
    impl_->serving_ended = true;
  });
  const bool signalled = wait_for_stop(impl_->serving_ended);
  Stop();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!impl_->serving_ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!impl_->serving_ended) return ServeOutcome::kEngineStillBusy;
  impl_->listener.join();
  return signalled && impl_->listened ? ServeOutcome::kStopped : ServeOutcome::kFailed;
}

}  // namespace ulvexocr

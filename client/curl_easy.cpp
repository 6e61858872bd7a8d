/*
 * Wraps one libcurl easy handle. Create initialises libcurl once and gives each handle an error
 * buffer, and AddHeader grows the header list the handle points at. Perform runs one transfer
 * inside a multi handle made for that call, so it can check for an interrupt between waits.
 * Message and ResponseCode read back the outcome.
 */
#include "client/curl_easy.h"

#include <cstring>

namespace ulvexocr {
namespace {

CURLcode InitialiseLibcurlOnce() {
  // A function-local static: C++ makes its initialisation thread-safe, and
  // libcurl needs it done once before any handle exists.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  // The first call's result is kept: a failed init fails every later Create, with no retry.
  return result;
}

}  // namespace

std::expected<CurlEasy, std::string> CurlEasy::Create() {
  if (const CURLcode init = InitialiseLibcurlOnce(); init != CURLE_OK) {
    return std::unexpected(std::string("libcurl could not be initialised: ") + curl_easy_strerror(init));
  }
  CurlEasy curl;
  curl.handle_.reset(curl_easy_init());
  if (!curl.handle_) {
    return std::unexpected(std::string("libcurl could not create a handle"));
  }
  // libcurl writes up to CURL_ERROR_SIZE bytes here during transfers. The buffer is emptied first
  // so that Message finds no stale text.
  curl.error_buffer_ = std::make_unique<char[]>(CURL_ERROR_SIZE);
  curl.error_buffer_[0] = '\0';
  if (const CURLcode code = curl.Set(CURLOPT_ERRORBUFFER, curl.error_buffer_.get()); code != CURLE_OK) {
    return std::unexpected(std::string("libcurl refused its error buffer: ") + curl_easy_strerror(code));
  }
  return curl;
}

CURLcode CurlEasy::AddHeader(const char* line) {
  curl_slist* longer = curl_slist_append(headers_.get(), line);
  if (longer == nullptr) {
    return CURLE_OUT_OF_MEMORY;  // the old list is untouched and still ours
  }
  // release comes before reset because the appended list still begins with the old nodes; freeing
  // the old head would free part of the new list.
  headers_.release();
  headers_.reset(longer);
  // libcurl keeps only the pointer, so headers_ must own the list for as long as the handle may
  // use it.
  return Set(CURLOPT_HTTPHEADER, headers_.get());
}

CURLcode CurlEasy::Perform(std::chrono::milliseconds tick, const std::function<bool()>& interrupt) {
  error_buffer_[0] = '\0';
  struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  // The handle is removed again before return, so it can be reused or cleaned up on its own.
  if (curl_multi_add_handle(multi.get(), handle_.get()) != CURLM_OK) return CURLE_FAILED_INIT;

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    // Drains every queued message; CURLMSG_DONE carries the transfer's final result.
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (interrupt()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Sleeps until there is socket activity or `tick` passes, so `interrupt` is asked at least
    // once per tick.
    if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(tick.count()), nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), handle_.get());
  return result;
}

long CurlEasy::ResponseCode() const {
  long status = 0;
  if (curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    return 0;
  }
  return status;
}

std::string CurlEasy::Message(CURLcode code) const {
  if (error_buffer_ && error_buffer_[0] != '\0') {
    return std::string(error_buffer_.get(), strnlen(error_buffer_.get(), CURL_ERROR_SIZE));
  }
  return curl_easy_strerror(code);
}

// Codes for a missing capability or lack of memory mean the client cannot work at all. Name,
// proxy, connect and TLS codes mean no connection was made.
RecognitionError::Kind KindOfCurlCode(CURLcode code) {
  using Kind = RecognitionError::Kind;
  switch (code) {
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
      return Kind::kClientUnavailable;
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return Kind::kConnectionFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::kTimedOut;
    case CURLE_FILESIZE_EXCEEDED:
      return Kind::kReplyTooLarge;
    default:
      // Sending or receiving broke off, or the peer spoke no valid HTTP
      // (libcurl says CURLE_UNSUPPORTED_PROTOCOL for a garbled status line;
      // the scheme itself was checked before sending).
      return Kind::kTransferFailed;
  }
}

}  // namespace ulvexocr

#pragma once

#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "client/request.h"

namespace ulvexocr {

// Owns one libcurl easy handle, the header list set on it and its error
// buffer. Move-only; a moved-from object owns nothing. Initialises libcurl
// once per program, on first use, from whichever thread comes first.
class CurlEasy {
 public:
  // A new handle, or libcurl's reason why none could be made.
  static std::expected<CurlEasy, std::string> Create();

  CurlEasy(CurlEasy&&) noexcept = default;
  CurlEasy& operator=(CurlEasy&&) noexcept = default;
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  ~CurlEasy() = default;

  template <typename Value>
  CURLcode Set(CURLoption option, Value value) {
    return curl_easy_setopt(handle_.get(), option, value);
  }

  // Appends "Name: value" (or "Name:", which stops libcurl from sending a
  // header of its own) to the list handed to CURLOPT_HTTPHEADER.
  CURLcode AddHeader(const char* line);

  // Runs the transfer; blocks until it is over. Wakes at least every `tick`
  // to ask `interrupt` whether to give up, and then returns
  // CURLE_ABORTED_BY_CALLBACK: libcurl's own progress callback comes only
  // about once a second while nothing moves, too late for a prompt cancel.
  CURLcode Perform(std::chrono::milliseconds tick, const std::function<bool()>& interrupt);

  template <typename Value>
  CURLcode Info(CURLINFO info, Value* value) const {
    return curl_easy_getinfo(handle_.get(), info, value);
  }

  // The HTTP status of the last reply, 0 when none arrived.
  long ResponseCode() const;

  // libcurl's most specific message for `code`: the error buffer when it
  // holds one, else the generic text of the code.
  std::string Message(CURLcode code) const;

 private:
  struct HandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  CurlEasy() = default;

  // Declared before the handle, so that they outlive it on destruction.
  std::unique_ptr<char[]> error_buffer_;
  std::unique_ptr<curl_slist, ListDeleter> headers_;
  std::unique_ptr<CURL, HandleDeleter> handle_;
};

// The one mapping from libcurl's result codes to the kinds of failure that
// callers tell apart.
RecognitionError::Kind KindOfCurlCode(CURLcode code);

}  // namespace ulvexocr

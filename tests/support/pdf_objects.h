#pragma once

#include <expected>
#include <string>
#include <vector>

#include "encoding/bytes.h"

namespace ulvexocr::testing {

// What one page of a PDF is made of, as QPDF reads it: the data of its
// objects, whatever numbers they have in the file.
struct PageObjects {
  // The page's content streams in drawing order, decoded.
  std::vector<std::string> contents;
  // Every other stream the page reaches (images, forms, fonts, their maps),
  // decoded where QPDF can without loss, else as stored; sorted.
  std::vector<std::string> streams;
  // The page's /MediaBox, /CropBox and /Rotate, inherited ones included.
  std::string geometry;
};

// The pages of `pdf`, or why QPDF could not read it.
std::expected<std::vector<PageObjects>, std::string> ReadPageObjects(ByteView pdf);

// Adds a test failure for each page of `original` that `changed` does not
// keep as it was: the same number of pages, each with the original's content
// streams unchanged and in order among its own, every stream the original
// page reached still reached, and the same geometry.
void ExpectPagesKept(ByteView original, ByteView changed);

}  // namespace ulvexocr::testing

#include "tests/support/pdf_objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <set>
#include <stdexcept>

namespace ulvexocr::testing {
namespace {

std::string StreamData(QPDFObjectHandle stream) {
  std::shared_ptr<Buffer> data;
  try {
    data = stream.getStreamData(qpdf_dl_generalized);
  } catch (const std::exception&) {
    // A lossy or unknown filter (a JPEG): its bytes as stored are its data.
    data = stream.getRawStreamData();
  }
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

// Collects the data of every stream reachable from `object`, but not back up
// the page tree.
void CollectStreams(QPDFObjectHandle object, std::set<QPDFObjGen>& seen, std::vector<std::string>& streams) {
  if (object.isIndirect() && !seen.insert(object.getObjGen()).second) return;
  if (object.isStream()) {
    streams.push_back(StreamData(object));
    CollectStreams(object.getDict(), seen, streams);
  } else if (object.isArray()) {
    for (QPDFObjectHandle item : object.getArrayAsVector()) CollectStreams(item, seen, streams);
  } else if (object.isDictionary()) {
    for (const std::string& key : object.getKeys()) {
      if (key != "/Parent") CollectStreams(object.getKey(key), seen, streams);
    }
  }
}

std::string Attribute(QPDFPageObjectHelper& page, const std::string& name) {
  QPDFObjectHandle value = page.getAttribute(name, false);
  return name + " " + (value.isNull() ? std::string("none") : value.unparseResolved());
}

}  // namespace

std::expected<std::vector<PageObjects>, std::string> ReadPageObjects(ByteView pdf) {
  try {
    QPDF document;
    document.processMemoryFile("the PDF", reinterpret_cast<const char*>(pdf.data()), pdf.size());
    std::vector<PageObjects> pages;
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(document).getAllPages()) {
      PageObjects objects;
      QPDFObjectHandle dictionary = page.getObjectHandle();
      std::set<QPDFObjGen> seen = {dictionary.getObjGen()};
      QPDFObjectHandle contents = dictionary.getKey("/Contents");
      for (QPDFObjectHandle stream :
           contents.isArray() ? contents.getArrayAsVector() : std::vector<QPDFObjectHandle>{contents}) {
        if (!stream.isStream()) continue;
        if (stream.isIndirect()) seen.insert(stream.getObjGen());
        objects.contents.push_back(StreamData(stream));
      }
      for (const std::string& key : dictionary.getKeys()) {
        if (key != "/Parent" && key != "/Contents") {
          CollectStreams(dictionary.getKey(key), seen, objects.streams);
        }
      }
      // Resources a page inherits from the page tree are still its own.
      if (!dictionary.hasKey("/Resources")) {
        CollectStreams(page.getAttribute("/Resources", false), seen, objects.streams);
      }
      std::sort(objects.streams.begin(), objects.streams.end());
      objects.geometry =
          Attribute(page, "/MediaBox") + " " + Attribute(page, "/CropBox") + " " + Attribute(page, "/Rotate");
      pages.push_back(std::move(objects));
    }
    return pages;
  } catch (const std::exception& error) {
    return std::unexpected(error.what());
  }
}

void ExpectPagesKept(ByteView original, ByteView changed) {
  const auto before = ReadPageObjects(original);
  ASSERT_TRUE(before) << "the original: " << before.error();
  const auto after = ReadPageObjects(changed);
  ASSERT_TRUE(after) << "the changed PDF: " << after.error();
  ASSERT_EQ(after->size(), before->size()) << "pages";
  for (std::size_t i = 0; i < before->size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    const PageObjects& old_page = (*before)[i];
    const PageObjects& new_page = (*after)[i];
    ASSERT_FALSE(old_page.contents.empty());
    EXPECT_NE(std::search(new_page.contents.begin(), new_page.contents.end(), old_page.contents.begin(),
                          old_page.contents.end()),
              new_page.contents.end())
        << "the original content streams, unchanged and in order";
    std::vector<std::string> missing;
    std::set_difference(old_page.streams.begin(), old_page.streams.end(), new_page.streams.begin(),
                        new_page.streams.end(), std::back_inserter(missing));
    EXPECT_TRUE(missing.empty()) << missing.size() << " of the page's " << old_page.streams.size()
                                 << " streams changed or gone";
    EXPECT_EQ(new_page.geometry, old_page.geometry);
  }
}

}  // namespace ulvexocr::testing

/*
 * Decides a page's turn by sampling at most kSampled of its longest boxes, cropping them with
 * CropLine and running the direction classifier once on the crops. It samples columns when the
 * page runs vertically and lines otherwise. Only the crops the classifier flags are turned by 180°
 * and read again. On a vertical page, each crop is also turned back clockwise, relaid by
 * RelayGlyphs and read. The readings are gathered by crop index for UpsideDown or TurnOfColumns,
 * and any model error is returned with its message as given.
 */
#include "engine/paddle/page_turn.h"

#include <algorithm>
#include <vector>

#include "engine/paddle/line_images.h"
#include "engine/paddle/rgb_transforms.h"

namespace ulvexocr::paddle {
namespace {

// Boxes read to decide: four agree on a page's turn where one line can
// mislead (a title, a stamp).
constexpr std::size_t kSampled = 4;

}  // namespace

std::expected<PageTurn, std::string> FindPageTurn(const RgbImage& rgb, std::span<const TextBox> boxes,
                                                  const DirectionClassifier& classifier,
                                                  const TextRecognizer& recognizer) {
  if (boxes.empty()) return PageTurn::kNone;
  const bool vertical = RunsVertically(boxes);
  std::vector<RgbImage> crops;
  for (const std::size_t i : LongestBoxes(boxes, kSampled, vertical)) crops.push_back(CropLine(rgb, boxes[i]));
  if (crops.empty()) return PageTurn::kNone;

  // Only lines the classifier finds upside down are read turned: on an
  // upright page, most often none.
  auto upside_down = classifier.UpsideDown(crops);
  if (!upside_down) return std::unexpected(upside_down.error());
  const auto flagged = static_cast<std::size_t>(std::ranges::count(*upside_down, true));
  // On a horizontal page with half or fewer crops flagged (4 crops, 2 flagged: 4 <= 4), the page
  // is taken as upright without running the recogniser.
  if (!vertical && 2 * flagged <= crops.size()) return PageTurn::kNone;
  std::vector<RgbImage> doubted;
  for (std::size_t k = 0; k < crops.size(); ++k) {
    if ((*upside_down)[k]) doubted.push_back(Rotated(crops[k], Rotation::kHalf));
  }
  auto as_cropped = recognizer.ReadLines(crops);
  if (!as_cropped) return std::unexpected(as_cropped.error());
  std::vector<DecodedLine> read_turned;
  if (!doubted.empty()) {
    auto read = recognizer.ReadLines(doubted);
    if (!read) return std::unexpected(read.error());
    read_turned = std::move(*read);
  }
  std::vector<DecodedLine> as_turned(crops.size());
  // `d` walks read_turned in the order `doubted` was filled, so each turned reading lands at its
  // crop's index. Unflagged entries stay default-constructed.
  for (std::size_t k = 0, d = 0; k < crops.size(); ++k) {
    if ((*upside_down)[k]) as_turned[k] = read_turned[d++];
  }

  if (!vertical) {
    std::vector<LineReadings> lines;
    for (std::size_t k = 0; k < crops.size(); ++k) lines.push_back({(*as_cropped)[k], as_turned[k]});
    return UpsideDown(lines) ? PageTurn::kHalf : PageTurn::kNone;
  }

  // The glyphs as they stand on the page: the crop turned back.
  std::vector<RgbImage> relaid;
  // Maps each relaid image back to its crop index, since crops yielding fewer than two glyphs are
  // skipped.
  std::vector<std::size_t> relaid_of;
  for (std::size_t k = 0; k < crops.size(); ++k) {
    // Column crops come turned counter-clockwise, so a clockwise turn restores the glyphs as they
    // stand on the page.
    RgbImage glyphs = RelayGlyphs(Rotated(crops[k], Rotation::kClockwise));
    if (glyphs.empty()) continue;
    relaid.push_back(std::move(glyphs));
    relaid_of.push_back(k);
  }
  std::vector<ColumnReadings> columns(crops.size());
  for (std::size_t k = 0; k < crops.size(); ++k) {
    columns[k].as_cropped = (*as_cropped)[k];
    columns[k].turned = as_turned[k];
  }
  // The recogniser is not run when nothing could be relaid; those columns keep an empty relaid
  // reading.
  if (!relaid.empty()) {
    auto as_relaid = recognizer.ReadLines(relaid);
    if (!as_relaid) return std::unexpected(as_relaid.error());
    for (std::size_t r = 0; r < relaid.size(); ++r) columns[relaid_of[r]].relaid = (*as_relaid)[r];
  }
  return TurnOfColumns(columns);
}

}  // namespace ulvexocr::paddle

#pragma once

#include <expected>
#include <span>
#include <string>

#include "engine/paddle/direction_classifier.h"
#include "engine/paddle/page_orientation.h"
#include "engine/paddle/text_boxes.h"
#include "engine/paddle/text_recognizer.h"
#include "engine/rgb_image.h"

namespace ulvexocr::paddle {

// How `rgb` must be turned to stand upright, judged from its
// detected `boxes` and a few of the longest of them read: a line is read
// turned by 180° only when the direction classifier finds it upside down. A
// page whose text runs vertically (RunsVertically) has its columns also read
// relaid (TurnOfColumns). Any other page is read only when the classifier
// finds most of its lines upside down (UpsideDown), so that an upright page
// costs a few crops and one classifier run. The runtime's reason when a
// model fails.
std::expected<PageTurn, std::string> FindPageTurn(const RgbImage& rgb, std::span<const TextBox> boxes,
                                                  const DirectionClassifier& classifier,
                                                  const TextRecognizer& recognizer);

}  // namespace ulvexocr::paddle

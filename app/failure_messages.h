#pragma once

#include <QString>

#include "recognition/request.h"

namespace ulvexocr {

// The Chinese warning for a recognition that ended in `error`, naming the
// service at `service_url` where the failure is about reaching it, and the
// detail or status that came with the error. Empty for kCancelled, which the
// user asked for and is not told about.
QString DescribeRecognitionFailure(const RecognitionError& error, const QString& service_url);

// The Chinese warning for an image file that could not be read: names the
// path and says why, using `detail` (the reader's own message) where the
// reason is none of the usual ones.
QString DescribeUnreadableFile(const QString& path, const QString& detail);

// The Chinese warning for an empty path box.
QString DescribeMissingPath();

// The Chinese warning for a malformed setting; `message` names the setting.
QString DescribeBadSetting(const QString& message);

}  // namespace ulvexocr

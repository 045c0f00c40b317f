#pragma once
// `list`: the chunks, archive files and sizes the chunk map trailers describe.
#include "DataMover2/DiVeraviHesk.h"
#include "tools/drreader/Options.h"
#include "tools/drreader/TapeLabels.h"

namespace vh {
namespace drreader {

int List(DiVeraviHesk& reader, const Options& o, const TapeLabelRead& label);

}  // namespace drreader
}  // namespace vh

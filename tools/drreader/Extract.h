#pragma once
// `extract`: an archive file's tag stream, chunk after chunk, into --out.
#include "DataMover2/DiVeraviHesk.h"
#include "tools/drreader/Options.h"
#include "tools/drreader/TapeLabels.h"

namespace vh {
namespace drreader {

int Extract(DiVeraviHesk& reader, const Options& o, const TapeLabelRead& label);

}  // namespace drreader
}  // namespace vh

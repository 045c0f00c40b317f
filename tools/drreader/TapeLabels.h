#pragma once
// Which medium the tape is, and whether its files are the ones its label stands for.
#include <string>
#include <vector>

#include "DataMover2/DiVeraviHesk.h"
#include "MediaFileSystem/nttape.h"
#include "tools/drreader/Options.h"
#include "tools/drreader/VolumeWalk.h"

namespace vh {
namespace drreader {

// What the tape's first file holds.
struct TapeLabelRead {
    bool labelled = false;  // a label
    TapeLabelOnMedia label;
    std::string found;      // what stands there, for messages
    std::string mediaId;    // the medium's own id, as the site that labelled it keeps it ("" unknown)
};

std::vector<std::string> TapeContradictions(const Walk& walk, const TapeLabelRead& read);
int TakeTapeLabel(DiVeraviHesk& reader, const Options& o, TapeLabelRead& label);
std::vector<std::string> TrailersPastEndMark(const Walk& walk, const Options& o);
bool ReportContradictions(const Options& o, const std::vector<std::string>& found);

}  // namespace drreader
}  // namespace vh

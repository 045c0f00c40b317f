#pragma once

namespace vh {
namespace drreader {

void HoldForTest();

}  // namespace drreader
}  // namespace vh

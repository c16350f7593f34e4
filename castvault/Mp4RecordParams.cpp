#include "castvault/Mp4RecordParams.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace castvault {

Mp4RecordParams::~Mp4RecordParams() { av_freep(&extradata); }

}  // namespace castvault

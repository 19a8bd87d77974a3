#include "arch/ecapa_tdnn/model.h"
#include "arch/ecapa_tdnn/session.h"

namespace murmex::ecapa_tdnn {

namespace {

const LangidOps langid_ops = {labels, init_session, run};

} // namespace

// A language identifier only: every recognition slot stays empty.
const ArchOps ops = {
    family_name, load_model, nullptr, nullptr, nullptr, nullptr,     nullptr, nullptr,
    nullptr,     nullptr,    nullptr, nullptr, nullptr, &langid_ops, nullptr,
};

} // namespace murmex::ecapa_tdnn

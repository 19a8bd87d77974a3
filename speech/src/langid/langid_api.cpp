// The murmex_langid_ functions: record checks, the allowed set, both softmaxes and the ranking around
// the family's logits.

#include "core/guard.h"
#include "core/model.h"
#include "langid/langid_session.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

using murmex::LabelTable;
using murmex::LangidOps;

namespace {

// At 16 kHz, 8000 samples last 0.5 s. A shorter input is refused, while one longer than
// max_samples is cut to its start.
constexpr int min_samples = 8000;     // half a second
constexpr int max_samples = 480000;   // the first 30 seconds

// Null covers three cases: no model, a model without the language-identification role, and a model
// without an operations table. Callers must test for it before using the table.
const LangidOps * langid_ops_of(const murmex_model * model) {
    if (model == nullptr || (model->roles & MURMEX_ROLE_LANGID) == 0 || model->ops == nullptr) {
        return nullptr;
    }
    return model->ops->langid;
}

// Zeroes the record before storing its size, so it must run before the caller sets any field. Null
// passes through.
template <class Record> Record * init_record(Record * p, uint64_t size) {
    if (p != nullptr) {
        std::memset(p, 0, sizeof *p);
        p->struct_size = size;
    }
    return p;
}

bool all_finite(const float * samples, int n) {
    for (int i = 0; i < n; ++i) {
        // Without the sign bit, the largest finite float is 0x7f7fffff, infinity is 0x7f800000 and
        // every NaN lies above that, so one integer comparison rejects all three kinds of
        // non-finite sample.
        if ((std::bit_cast<uint32_t>(samples[i]) & 0x7fffffffu) > 0x7f7fffffu) {
            return false;
        }
    }
    return true;
}

// The labels a run may choose from. count is the number of distinct labels allowed, also when the
// mask is empty.
struct AllowedSet {
    std::vector<uint8_t> mask; // empty: every label
    size_t count = 0;
};

murmex_status allowed_set(const LabelTable & labels, const murmex_langid_params * params, AllowedSet & out) {
    const size_t n_labels = labels.codes.size();
    // No parameters, or a null list with a zero count, allows every label. A list without a
    // positive count, or a count without a list, is an invalid argument instead.
    if (params == nullptr || (params->allowed == nullptr && params->n_allowed == 0)) {
        out.count = n_labels;
        return MURMEX_STATUS_OK;
    }
    if (params->allowed == nullptr || params->n_allowed < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Null entries are looked for before any name is looked up, so a null gives an invalid
    // argument even when an unknown name stands ahead of it.
    for (int i = 0; i < params->n_allowed; ++i) {
        if (params->allowed[i] == nullptr) {
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
    }
    out.mask.assign(n_labels, 0);
    for (int i = 0; i < params->n_allowed; ++i) {
        const int32_t label = LabelTable::find(labels, params->allowed[i]);
        if (label < 0 || static_cast<size_t>(label) >= n_labels) {
            murmex::log(MURMEX_LOG_WARN, "murmex_langid_run: unknown language '%s'", params->allowed[i]);
            return MURMEX_STATUS_UNSUPPORTED_LANGUAGE;
        }
        // A code and its alias lead to the same label. It is counted once, because rank compares
        // count with the number of logits.
        if (out.mask[static_cast<size_t>(label)] == 0) {
            out.mask[static_cast<size_t>(label)] = 1;
            ++out.count;
        }
    }
    return MURMEX_STATUS_OK;
}

murmex_status rank(murmex_langid_session & s, const std::vector<float> & logits, const AllowedSet & allowed) {
    const uint8_t * mask = allowed.mask.empty() ? nullptr : allowed.mask.data();
    const std::vector<float> p_all = murmex::softmax_masked(logits, nullptr);
    const std::vector<float> p_allowed = murmex::softmax_masked(logits, mask);
    double mass = 0.0;
    std::vector<murmex::LangIdScore> scores;
    scores.reserve(allowed.count);
    for (size_t i = 0; i < logits.size(); ++i) {
        if (mask == nullptr || mask[i] != 0) {
            // The mass is the share the allowed labels hold in the softmax over all labels. With
            // overall probabilities 0.5, 0.3 and 0.2 and only the last two allowed, the mass is
            // 0.5 and their own probabilities become 0.6 and 0.4.
            mass += p_all[i];
            scores.push_back({static_cast<uint32_t>(i), p_allowed[i], logits[i]});
        }
    }
    // Scores were added in label order, and the stable sort keeps that order among equal
    // probabilities.
    std::stable_sort(scores.begin(), scores.end(),
                     [](const murmex::LangIdScore & a, const murmex::LangIdScore & b) { return a.prob > b.prob; });
    s.scores = std::move(scores);
    // When all labels are allowed the mass is set to exactly 1, since the sum of rounded
    // probabilities could miss it slightly.
    s.allowed_mass = allowed.count == logits.size() ? 1.0f : static_cast<float>(mass);
    return MURMEX_STATUS_OK;
}

} // namespace

namespace murmex {

std::vector<float> softmax_masked(const std::vector<float> & logits, const uint8_t * mask) {
    std::vector<float> out(logits.size(), 0.0f);
    float m = -INFINITY;
    for (size_t i = 0; i < logits.size(); ++i) {
        if (mask == nullptr || mask[i] != 0) {
            m = std::max(m, logits[i]);
        }
    }
    double sum = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        if (mask == nullptr || mask[i] != 0) {
            // Subtracting the largest logit makes the largest term exp(0) = 1, so nothing
            // overflows and the sum is at least 1. Logits 1000 and 999 give 1 and about 0.368,
            // hence about 0.731 and 0.269.
            out[i] = static_cast<float>(std::exp(static_cast<double>(logits[i]) - static_cast<double>(m)));
            sum += out[i];
        }
    }
    for (size_t i = 0; i < logits.size(); ++i) {
        if (mask == nullptr || mask[i] != 0) {
            out[i] = static_cast<float>(static_cast<double>(out[i]) / sum);
        }
    }
    return out;
}

} // namespace murmex

extern "C" {

murmex_langid_session_params * murmex_langid_session_params_init(murmex_langid_session_params * p) {
    return init_record(p, 16);
}

murmex_langid_params * murmex_langid_params_init(murmex_langid_params * p) {
    return init_record(p, 24);
}

murmex_langid_result * murmex_langid_result_init(murmex_langid_result * p) {
    return init_record(p, 16);
}

murmex_langid_candidate * murmex_langid_candidate_init(murmex_langid_candidate * p) {
    return init_record(p, 40);
}

// Once out is known to be non-null it is cleared, so a later failure leaves the caller with a null
// session. Null params mean a thread count of 0.
murmex_status murmex_langid_session_init(murmex_model * model, const murmex_langid_session_params * params,
                                         murmex_langid_session ** out) {
    if (out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    *out = nullptr;
    if (model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const LangidOps * ops = langid_ops_of(model);
    if (ops == nullptr) {
        return MURMEX_STATUS_ROLE_NOT_SERVED;
    }
    if (params != nullptr) {
        if (params->struct_size < MURMEX_LANGID_SESSION_PARAMS_MIN_SIZE) {
            return MURMEX_STATUS_BAD_STRUCT_SIZE;
        }
        if (params->n_threads < 0) {
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
    }
    return murmex::guarded("murmex_langid_session_init", [&] {
        // The unique_ptr frees the session if anything throws before release hands it to the
        // caller, who gives it back through murmex_langid_session_free.
        std::unique_ptr<murmex_langid_session> session(ops->init_session(model, params));
        session->model = model;
        session->n_threads = params != nullptr ? params->n_threads : 0;
        *out = session.release();
        return MURMEX_STATUS_OK;
    });
}

// Null is accepted, since delete does nothing with it.
void murmex_langid_session_free(murmex_langid_session * session) {
    delete session;
}

murmex_status murmex_langid_run(murmex_langid_session * session, const float * samples, int n_samples,
                                const murmex_langid_params * params) {
    if (session == nullptr || samples == nullptr || n_samples < 1 || !all_finite(samples, n_samples)) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (params != nullptr && params->struct_size < MURMEX_LANGID_PARAMS_MIN_SIZE) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    const LangidOps * ops = langid_ops_of(session->model);
    if (ops == nullptr) {
        return MURMEX_STATUS_ROLE_NOT_SERVED;
    }
    // Marks the point after which the previous result is gone. A call refused earlier, for a bad
    // argument, an unknown language or a short input, leaves the session's last scores readable.
    bool reached_family = false;
    const murmex_status status = murmex::guarded("murmex_langid_run", [&] {
        const LabelTable & labels = ops->labels(session->model);
        AllowedSet allowed;
        if (const murmex_status s = allowed_set(labels, params, allowed); s != MURMEX_STATUS_OK) {
            return s;
        }
        if (n_samples < min_samples) {
            return MURMEX_STATUS_INPUT_TOO_SHORT;
        }
        session->scores.clear();
        session->allowed_mass = 0.0f;
        session->mel_us = 0;
        session->encode_us = 0;
        session->decode_us = 0;
        reached_family = true;
        std::vector<float> logits;
        if (const murmex_status s = ops->run(session, samples, std::min(n_samples, max_samples), logits);
            s != MURMEX_STATUS_OK) {
            return s;
        }
        // rank indexes the mask, which has one byte per label, by logit position, so the two
        // counts must agree before it runs.
        if (logits.size() != labels.codes.size()) {
            murmex::log(MURMEX_LOG_ERROR, "murmex_langid_run: %zu logits for %zu labels", logits.size(),
                        labels.codes.size());
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        // A NaN or infinite logit could turn the probabilities into NaN, which the sort in rank
        // cannot order.
        if (!std::all_of(logits.begin(), logits.end(), [](float x) { return std::isfinite(x); })) {
            murmex::log(MURMEX_LOG_ERROR, "murmex_langid_run: non-finite logit");
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        return rank(*session, logits, allowed);
    });
    if (reached_family) {
        // Compute resources are released after success and failure alike. On failure the scores
        // are cleared as well, so the getters show no partial result.
        murmex::guarded_teardown("murmex_langid_run", [&] { session->release_compute(); });
        if (status != MURMEX_STATUS_OK) {
            session->scores.clear();
            session->allowed_mass = 0.0f;
        }
    }
    return status;
}

murmex_status murmex_langid_get_result(const murmex_langid_session * session, murmex_langid_result * result) {
    if (session == nullptr || result == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (result->struct_size < MURMEX_LANGID_RESULT_MIN_SIZE) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    // This count is the exclusive upper bound for the index passed to murmex_langid_get_candidate.
    result->n_candidates = static_cast<int32_t>(session->scores.size());
    result->allowed_mass = session->allowed_mass;
    return MURMEX_STATUS_OK;
}

// The index is a rank, not a label: 0 is the most probable language. A null session or an index
// out of range still returns OK, with a record that is zero apart from struct_size; its null code
// tells it from a real label 0.
murmex_status murmex_langid_get_candidate(const murmex_langid_session * session, int i,
                                          murmex_langid_candidate * candidate) {
    if (candidate == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (candidate->struct_size < MURMEX_LANGID_CANDIDATE_MIN_SIZE) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    murmex_langid_candidate image{};
    image.struct_size = candidate->struct_size;
    if (session != nullptr && i >= 0 && static_cast<size_t>(i) < session->scores.size()) {
        const murmex::LangIdScore & score = session->scores[static_cast<size_t>(i)];
        image.label_index = static_cast<int32_t>(score.label_index);
        image.prob = score.prob;
        image.logit = score.logit;
        if (const LangidOps * ops = langid_ops_of(session->model); ops != nullptr) {
            const LabelTable & labels = ops->labels(session->model);
            if (score.label_index < labels.codes.size()) {
                // The strings are borrowed from the model's label table, so the caller must not
                // free them.
                image.code = labels.codes[score.label_index].c_str();
            }
            if (score.label_index < labels.names.size()) {
                image.name = labels.names[score.label_index].c_str();
            }
        }
    }
    std::memcpy(candidate, &image, sizeof image);
    return MURMEX_STATUS_OK;
}

} // extern "C"

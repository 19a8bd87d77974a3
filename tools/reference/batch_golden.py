"""What the batch reference scripts share: the stretches of a batch and each row of a greedy generate()."""

import numpy as np
import torch


def write_spans(writer, spans):
    """The batch's stretches as "batch.starts" and "batch.counts", in samples."""
    writer.tensor("batch.starts", np.array([s for s, _ in spans], dtype=np.int32))
    writer.tensor("batch.counts", np.array([e - s for s, e in spans], dtype=np.int32))


def greedy_rows(out, start, eos):
    """Per row of generate()'s output (with scores): its new tokens from sequence position `start`, cut
    before the first `eos` (none when eos is None), and the smallest top-two gap of the steps that chose
    them, the end token's step included."""
    scores = torch.stack(out.scores, dim=1)
    rows = []
    for i in range(out.sequences.shape[0]):
        tokens = out.sequences[i, start:].tolist()
        if eos is not None and eos in tokens:
            tokens = tokens[:tokens.index(eos)]
        top = torch.topk(scores[i, :len(tokens) + 1], 2, dim=-1).values
        rows.append((tokens, float((top[:, 0] - top[:, 1]).min())))
    return rows

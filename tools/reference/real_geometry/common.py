"""What every real-geometry generator shares: the cache folder and its stamp, the speech input, the weights
as each model file stores them, the float32 / float64 runs and the golden file.

A family's generator builds its reference model at the published geometry from a fixed seed, converts it
with tools/convert/<family>.py to F32, F16 and Q8_0, and for each file type runs the reference twice on the
weights as that file stores them (dequantised back): in float64, the values compared, and in float32, whose
difference from float64 is the reference's own spread. Golden entries, per file type T and quantity q:

    T.q          the float64 run (stored as float32)
    T.q.spread   [max |float32 run - float64 run|]
    T.q.shift    [max |float64 run on T's weights - float64 run on the F32 weights|] (0 for F32)
    T.tokens     greedy tokens of the float64 run; T.margins their top-two margins; with the pieces'
                 bytes given, T.text_bytes the bytes of the tokens' text and T.piece_bytes each token's share

Features do not depend on the weights and are stored once as `features` with `features.spread`.
"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tools" / "convert"))
sys.path.insert(0, str(ROOT / "tools" / "reference"))

from golden_gguf import GoldenWriter  # noqa: E402

FILE_TYPES = ("F32", "F16", "Q8_0")
CACHE_VARIABLE = "SONVERA_REAL_GEOMETRY_CACHE"
SAMPLE_RATE = 16000
ROW_BLOCK = 8192  # rows load_stored dequantises at once

# Read at 150 words a minute this runs past 30 s; the clip is cut to the length asked for.
SPEECH_TEXT = (
    "The quick brown fox jumps over the lazy dog. Seven quick foxes jumped over the sleeping cat while the "
    "farmer counted his sheep in the early morning light. A journey of a thousand miles begins with a single "
    "step, and every step along the road is worth the trouble it takes. She sells sea shells by the sea "
    "shore, and the shells she sells are surely sea shells. Numbers such as twelve, forty two and one "
    "hundred were read aloud before the meeting closed for the day. The weather turned cold in the evening, "
    "so we lit a fire and listened to the rain on the roof until midnight."
)


def cache_dir(family):
    root = os.environ.get(CACHE_VARIABLE)
    base = Path(root) if root else Path.home() / ".cache" / "sonvera" / "real-geometry"
    return base / family


def digest(paths, extra=""):
    """Hash of the generator's sources and settings: a change to any of them regenerates the cache."""
    h = hashlib.sha256(extra.encode())
    for p in sorted(str(p) for p in paths):
        h.update(Path(p).read_bytes())
    return h.hexdigest()


def is_fresh(folder, stamp):
    path = Path(folder) / "stamp"
    return path.exists() and path.read_text().strip() == stamp


def write_stamp(folder, stamp):
    (Path(folder) / "stamp").write_text(stamp + "\n")


def speech(path, seconds):
    """espeak-ng speech at 16 kHz mono 16-bit (as frontend_goldens.py makes it), cut or padded to `seconds`;
    returns the samples as float32."""
    import soundfile
    with tempfile.TemporaryDirectory() as tmp:
        raw = Path(tmp) / "espeak.wav"
        subprocess.run(["espeak-ng", "-s", "150", "-w", str(raw), SPEECH_TEXT], check=True, timeout=120)
        subprocess.run(["sox", "-D", str(raw), "-r", "16000", "-c", "1", "-b", "16", str(path), "pad", "0",
                        str(seconds), "trim", "0", str(seconds)], check=True, timeout=120)
    data, rate = soundfile.read(str(path), dtype="int16")
    assert rate == SAMPLE_RATE and data.ndim == 1 and len(data) == seconds * SAMPLE_RATE, (rate, data.shape)
    return data.astype(np.float32) / 32768.0


def _gguf_tensors(path):
    from gguf import GGUFReader
    from gguf.quants import dequantize
    reader = GGUFReader(str(path))
    return {t.name: (t, dequantize(t.data, t.tensor_type)) for t in reader.tensors}


def stored_weights(state, files, gguf_name, part_of=None):
    """{file type: state dict} with every tensor as that model file stores it, dequantised to float32.

    `gguf_name(torch name)` gives the tensor's name in the file (None for tensors the file does not hold,
    which are kept as they are). Each mapped tensor must be held in the F32 file with the same values in the
    same order, so only layout-keeping conversions are rounded this way; others raise. `part_of(torch name)`,
    where given, names a tensor the file holds as rows of a larger one: (name in the file, first row), as
    for projections joined row after row (rows are quantised in blocks of their own, so each part keeps the
    rounding it would have alone). Tied tensors (one storage under several names) all take the rounding of
    the name the file holds."""
    import torch
    f32 = _gguf_tensors(files["F32"])

    def held_values(held, key, value):
        """The tensor's values in `held` (flat), or None when the file does not hold it."""
        name, first = gguf_name(key), 0
        if (name is None or name not in held) and part_of is not None:
            name, first = part_of(key) or (None, 0)
        if name is None or name not in held:
            return None
        row = value.numel() // value.shape[0] if value.ndim else 1
        exact = f32[name][1].reshape(-1)[first * row:first * row + value.numel()]
        if exact.size != value.numel() or not np.array_equal(exact, value.float().numpy().reshape(-1)):
            raise ValueError(f"{key} is not stored as {name} (from row {first}) in its own layout")
        return held[name][1].reshape(-1)[first * row:first * row + value.numel()]

    out = {}
    for file_type, path in files.items():
        held = f32 if file_type == "F32" else _gguf_tensors(path)
        rounded = {}
        for key, value in state.items():
            values = held_values(held, key, value)
            if values is None:
                rounded[key] = value.clone()
                continue
            stored = values.astype(np.float32)
            rounded[key] = torch.from_numpy(stored.reshape(tuple(value.shape)).copy()).to(value.dtype)
        held_keys = {k for k in state if gguf_name(k) in held}
        for key, value in state.items():
            tied = [k for k in held_keys if state[k].data_ptr() == value.data_ptr()]
            if key not in held_keys and tied:
                rounded[key] = rounded[tied[0]].clone()
        out[file_type] = rounded
    return out


def load_stored(model, state, files, names, file_type):
    """Every tensor `file_type`'s file holds into the model in place, dequantised (`names`: torch name ->
    file name); for models whose float32 copies of both state dicts would not fit beside them, where
    stored_weights would. Matrices are read a block of rows at a time, so that no float32 copy of a whole
    vocabulary is made; tied tensors take the rounding of the one the file holds. Each tensor must be held
    in the F32 file with the model's values in the same order, or this raises. `state` is unused (the
    signature of qwen_decoder.write_goldens' loaders)."""
    import torch
    from gguf import GGUFReader
    from gguf.quants import dequantize
    held = {t.name: t for t in GGUFReader(str(files[file_type])).tensors}
    with torch.no_grad():
        for key, p in model.state_dict().items():
            name = names(key)
            if name is None or name not in held:
                continue
            t = held[name]
            rows = t.data.shape[0] if t.data.ndim >= 2 else 0
            if p.ndim < 2 or rows != p.shape[0]:
                blocks = [(p.view(-1), dequantize(t.data, t.tensor_type).reshape(-1))]
            else:
                flat = p.view(p.shape[0], -1)
                blocks = ((flat[i:i + ROW_BLOCK], dequantize(t.data[i:i + ROW_BLOCK], t.tensor_type)
                           .reshape(-1, flat.shape[1])) for i in range(0, rows, ROW_BLOCK))
            for target, values in blocks:
                values = torch.from_numpy(np.ascontiguousarray(values, dtype=np.float32))
                if target.shape != values.shape or (file_type == "F32" and not torch.equal(target.float(), values)):
                    raise ValueError(f"{key} is not stored as {name} in its own layout")
                target.copy_(values)


def top_two_margins(rows):
    """Per row (last axis the vocabulary) the gap between its two largest values."""
    top = np.sort(np.asarray(rows, dtype=np.float64), axis=-1)[..., -2:]
    return top[..., 1] - top[..., 0]


class Golden:
    """Collects both runs per file type and writes the golden file."""

    def __init__(self, path, kind):
        self.writer = GoldenWriter(str(path), kind)
        self.f64 = {}
        self.report = []

    def features(self, f64, f32):
        f64, f32 = np.asarray(f64, dtype=np.float64), np.asarray(f32, dtype=np.float64)
        self.writer.tensor("features", f64)
        self._spread("features", f64, f32, None)

    def quantity(self, file_type, name, f64, f32):
        f64, f32 = np.asarray(f64, dtype=np.float64), np.asarray(f32, dtype=np.float64)
        key = f"{file_type}.{name}"
        self.writer.tensor(key, f64)
        self.f64[key] = f64
        base = self.f64.get(f"F32.{name}")
        self._spread(key, f64, f32, None if file_type == "F32" else base)

    def tokens(self, file_type, tokens, margins, pieces=None):
        self.writer.tensor(f"{file_type}.tokens", np.asarray(tokens, dtype=np.int32))
        self.writer.tensor(f"{file_type}.margins", np.asarray(margins, dtype=np.float64))
        if pieces is not None:
            text = [pieces(t) for t in tokens]
            self.writer.tensor(f"{file_type}.text_bytes", np.frombuffer(b"".join(text), dtype=np.uint8))
            self.writer.tensor(f"{file_type}.piece_bytes", np.array([len(p) for p in text], dtype=np.int32))
        self.report.append((f"{file_type}.tokens", len(tokens), float(np.min(margins)) if len(margins) else 0.0))

    def _spread(self, key, f64, f32, base):
        spread = float(np.abs(f32 - f64).max())
        shift = 0.0 if base is None else float(np.abs(f64 - base).max())
        self.writer.tensor(f"{key}.spread", np.array([spread]))
        self.writer.tensor(f"{key}.shift", np.array([shift]))
        self.report.append((key, spread, shift, float(np.abs(f64).max())))

    def close(self):
        self.writer.close()
        for row in self.report:
            print("  ", *row, flush=True)


def activation_norms(label, **named):
    """Prints the RMS of each activation so the weight scale can be judged against a trained model's."""
    parts = [f"{k} rms {float(np.sqrt(np.mean(np.square(np.asarray(v, dtype=np.float64))))):.3g}"
             for k, v in named.items()]
    print(f"{label}: " + ", ".join(parts), flush=True)


def write_json(path, value):
    Path(path).write_text(json.dumps(value, indent=1) + "\n")


def frame_argmax(rows):
    """Per frame of [frames, classes] rows: the argmax and its top-two margin (a CTC head's greedy path
    before collapsing)."""
    rows = np.asarray(rows, dtype=np.float64)
    return [int(k) for k in rows.argmax(-1)], [float(m) for m in top_two_margins(rows)]


def ctc_goldens(golden, weights, load, run, label, blank):
    """A CTC family's entries per file type: `load(weights)` puts the file's weights in the model and
    `run(dtype)` gives {"encoder", "logits"} of the reference in that type; both runs' quantities, and the
    float64 run's frame-wise argmax with its margins."""
    import torch
    for file_type in FILE_TYPES:
        load(weights[file_type])
        ref, low = run(torch.float64), run(torch.float32)
        for name in ("encoder", "logits"):
            golden.quantity(file_type, name, ref[name], low[name])
        argmax, margins = frame_argmax(ref["logits"])
        golden.tokens(file_type, argmax, margins)
        activation_norms(f"{label} {file_type}", encoder=ref["encoder"], logits=ref["logits"])
        print(f"{label} {file_type}: {sum(1 for k in argmax if k != blank)} non-blank frames of {len(argmax)}, "
              f"least margin {min(margins):.3g}", flush=True)


def run_cases(argv, family, cases, generate, sources, seed):
    """A generator's command line: each case named (default every case) is generated unless its cache
    holds it with the stamp of `sources` (this module added), the case and the seed."""
    for case in argv or list(cases):
        if case not in cases:
            sys.exit(f"unknown case {case}; cases: {', '.join(cases)}")
        stamp = digest([*sources, __file__], f"{case} {seed}")
        if is_fresh(cache_dir(family) / case, stamp):
            print(f"{family} {case}: cached")
            continue
        generate(case, stamp)
        print(f"{family} {case}: written")

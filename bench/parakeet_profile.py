"""Where Parakeet's 0.6B F16 encoder and onnxruntime's fp32 one spend their time, side by side by category.

    python parakeet_profile.py [BUILD_DIR] --work DIR [--export dynamic|fixed] [--threads 2] [--seconds 10]
        [--runs 3]

Takes the models, the ONNX export and the features of `parakeet_vs_onnxruntime.py --work DIR` with the
same `--export` (run that first; this script writes nothing there). Ours runs `parakeet_bench run` under
MURMEX_NODE_PROFILE=all twice, with `--runs` + 1 passes and with one (each after the bench's warm-up), and
the difference of the two shape tables is divided by `--runs`, with the OpenMP threads spinning between
nodes; onnxruntime runs with `SessionOptions.enable_profiling` and its node times of
the passes after the warm-up are divided likewise. Both sides' node times are sorted into one table (ms per
encoder pass): the weight products per shape with their GFLOP/s (the pointwise convolutions are products of
their shapes on both sides: onnxruntime runs them as 1x1 Conv), attention, positional work, the depthwise
convolution, the subsampling front, norms, elementwise operations and activations, layout copies and casts.
Profiled runs are slower than plain ones (ours computes node by node), so compare shares and rows, not the
totals with `parakeet_vs_onnxruntime.py`'s. Run it pinned to two idle CPUs with the reference environment.
"""

import argparse
import collections
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent

ROW_ORDER = ["attention: scores, softmax, value", "positional: scores and relative shift",
             "depthwise conv", "subsampling front (convolutions, ReLU, layout)", "norms",
             "elementwise and activations", "layout copies and permutes", "casts"]


# --- ours -------------------------------------------------------------------------------------------------

LINE = re.compile(r"\[node-profile\]\s+([0-9.]+) ms\s+[0-9.]+%\s+(\d+)x\s+parakeet encoder (\S+)(.*)$")
SHAPE = re.compile(r"(\w+)\[(-?\d+),(-?\d+),(-?\d+),(-?\d+)\]")


def ours_table(bench, model, wav, threads, runs):
    """{(op, shapes): [ms, calls]} over the encoder passes of one process."""
    env = dict(os.environ, MURMEX_NODE_PROFILE="all")
    # Threads that sleep between nodes would charge each node their wake-up; spinning keeps that out.
    env["GOMP_SPINCOUNT"] = "infinite"
    done = subprocess.run([str(bench), "run", str(model), str(wav), str(threads), str(runs)], check=True,
                          capture_output=True, text=True, env=env)
    table, in_shapes = {}, False
    for line in done.stderr.splitlines():
        if "nodes by operation and shapes" in line:
            in_shapes = True
            continue
        m = LINE.search(line) if in_shapes else None
        if m:
            shapes = tuple((t, tuple(int(v) for v in ne)) for t, *ne in SHAPE.findall(m.group(4)))
            table[(m.group(3), shapes)] = [float(m.group(1)), int(m.group(2))]
    encode = [float(v) for v in re.findall(r"encode=([0-9.]+)ms", done.stdout)]
    return table, encode


def ours_category(op, shapes, frames, heads):
    """(category, product key or None) of one of our profile rows."""
    ops = op.split("+")
    first = ops[0]
    dims = [d for _, ne in shapes for d in ne]
    src0 = shapes[0][1] if shapes else (0, 0, 0, 0)
    if first in ("NORM", "RMS_NORM"):
        return "norms", None
    if first == "MUL_MAT":
        if shapes[0][0] != "f32" or (src0[2] == 1 and src0[0] >= 1024 and src0[1] >= 1024):
            return "product", (src0[0], src0[1], shapes[1][1][1])
        if src0[2] == heads:
            if src0[1] > frames:
                return "positional: scores and relative shift", None
            return "attention: scores, softmax, value", None
        return "subsampling front (convolutions, ReLU, layout)", None
    if first in ("FLASH_ATTN_EXT", "SOFT_MAX"):
        return "attention: scores, softmax, value", None
    if first == "CONV_2D_DW":
        return ("depthwise conv" if src0[3] > 256 else "subsampling front (convolutions, ReLU, layout)"), None
    if first in ("IM2COL", "RELU", "FILL", "CONCAT", "REPEAT") or 256 in dims:
        return "subsampling front (convolutions, ReLU, layout)", None
    if first == "PAD":
        return ("positional: scores and relative shift" if src0[0] == 1024 else
                "subsampling front (convolutions, ReLU, layout)"), None
    if first in ("CPY", "CONT", "DUP") and len(shapes) == 2 and shapes[0][0] != shapes[1][0]:
        # The shifted positional scores are cast to the flash kernel's F16 mask: [T, T, heads].
        if src0[0] == frames and src0[1] == frames:
            return "positional: scores and relative shift", None
        return "casts", None
    if first in ("CPY", "CONT", "DUP", "TRANSPOSE", "PERMUTE", "RESHAPE", "VIEW", "GET_ROWS"):
        return "layout copies and permutes", None
    if first == "SCALE" and src0[1] > frames:
        return "positional: scores and relative shift", None
    return "elementwise and activations", None


def ours_rows(bench, model, wav, threads, runs):
    # parakeet_bench runs at least one pass after its warm-up: the warm-up and that pass are subtracted.
    full, encode = ours_table(bench, model, wav, threads, runs + 1)
    warm, _ = ours_table(bench, model, wav, threads, 1)
    # The frame count: the rows of the most expensive norm.
    norms = [(v[0], k[1][0][1][1]) for k, v in full.items() if k[0].startswith("NORM")]
    frames = max(norms)[1]
    cats = collections.defaultdict(float)
    detail = collections.defaultdict(lambda: collections.defaultdict(float))
    products = collections.defaultdict(lambda: [0.0, 0.0])
    for (op, shapes), (ms, calls) in full.items():
        before = warm.get((op, shapes), [0.0, 0])
        ms = max(ms - before[0], 0.0) / runs
        cat, key = ours_category(op, shapes, frames, 8)
        if key:
            products[key][0] += ms
            products[key][1] += (calls - before[1]) / runs
        else:
            cats[cat] += ms
            detail[cat][f"{op} {' '.join(f'{t}{list(ne)}' for t, ne in shapes)}"] += ms
    return cats, products, frames, encode, detail


# --- onnxruntime --------------------------------------------------------------------------------------------

def ort_profile(onnx_path, mel_path, threads, runs, out_dir):
    import numpy as np
    sys.path.insert(0, str(HERE))
    from parakeet_vs_onnxruntime import ort_session
    sess = ort_session(onnx_path, threads, pathlib.Path(out_dir) / "ort_profile")
    mel = np.load(mel_path)
    walls = []
    for _ in range(runs + 1):
        t0 = time.perf_counter()
        sess.run(None, {"mel": mel})
        walls.append((time.perf_counter() - t0) * 1000)
    return json.load(open(sess.end_profiling())), walls[1:]


def ort_category(op, inputs, output, frames):
    """(category, product key or None) of one onnxruntime node: inputs and output are shapes."""
    a = inputs[0] if inputs else []
    if op in ("MatMul", "FusedMatMul", "Gemm", "MatMulNBits") and len(a) == 2:
        return "product", (a[1], output[-1], a[0])
    if op in ("MatMul", "FusedMatMul"):
        # Queries [T, H, dk] against positions ([H, dk, 2T - 1] when folded at a fixed length, [2T - 1, H, dk]
        # with the transpose fused when computed), keys [T, H, dk] or, for the value product, probabilities
        # [H, T, T] against values [T, H, dk].
        b = inputs[1] if len(inputs) > 1 else []
        if len(b) == 3 and 2 * frames - 1 in (b[0], b[-1]):
            return "positional: scores and relative shift", None
        return "attention: scores, softmax, value", None
    if op == "Conv":
        w = inputs[1]
        if len(w) == 3 and w[2] == 1:
            return "product", (w[1], w[0], a[-1])
        if len(w) == 3:
            return "depthwise conv", None
        return "subsampling front (convolutions, ReLU, layout)", None
    if op in ("GatherElements",):
        return "positional: scores and relative shift", None
    if op in ("Softmax",) or (op in ("Add", "Div", "Mul") and len(a) == 3 and a[-1] == a[-2]):
        return "attention: scores, softmax, value", None
    if op in ("LayerNormalization", "SkipLayerNormalization", "SimplifiedLayerNormalization"):
        return "norms", None
    if op in ("ReorderInput", "ReorderOutput", "Relu") or len(a) == 4:
        return "subsampling front (convolutions, ReLU, layout)", None
    if op in ("Transpose", "Reshape", "Split", "Gather", "Unsqueeze", "Squeeze", "Concat", "Slice", "Expand",
              "Identity", "Flatten"):
        return "layout copies and permutes", None
    if op == "Cast":
        return "casts", None
    return "elementwise and activations", None


def ort_rows(onnx_path, mel_path, threads, runs, frames, out_dir):
    events, walls = ort_profile(onnx_path, mel_path, threads, runs, out_dir)
    starts = sorted(e["ts"] for e in events if e.get("cat") == "Session" and e["name"] == "model_run")
    timed_from = starts[1]
    cats = collections.defaultdict(float)
    detail = collections.defaultdict(lambda: collections.defaultdict(float))
    products = collections.defaultdict(lambda: [0.0, 0.0])
    shape = lambda entries: [list(x.values())[0] for x in entries]
    for e in events:
        if e.get("cat") != "Node" or not e["name"].endswith("_kernel_time") or e["ts"] < timed_from:
            continue
        args = e["args"]
        outputs = shape(args.get("output_type_shape", [])) or [[0]]
        inputs = shape(args.get("input_type_shape", []))
        cat, key = ort_category(args["op_name"], inputs, outputs[0], frames)
        ms = e["dur"] / 1000.0 / runs
        if key:
            products[key][0] += ms
            products[key][1] += 1.0 / runs
        else:
            cats[cat] += ms
            detail[cat][f"{args['op_name']} {inputs}"] += ms
    return cats, products, walls, detail


# --- the table ------------------------------------------------------------------------------------------------

def print_table(ours, ort, frames, seconds, threads, encode, walls):
    o_cats, o_products = ours
    r_cats, r_products = ort
    print(f"\nParakeet 0.6B encoder, {seconds} s ({frames} frames), {threads} threads, profiled, ms per pass "
          f"(ours F16: encode {', '.join(f'{v:.0f}' for v in encode)} ms under the profile; onnxruntime fp32: "
          f"run {', '.join(f'{v:.0f}' for v in walls)} ms):")
    print("| category | ours F16 ms | GFLOP/s | onnxruntime fp32 ms | GFLOP/s | ours - ort ms |")
    print("|---|---|---|---|---|---|")
    rate = lambda flop, ms: f"{flop / ms / 1e6:.0f}" if ms > 0 else "-"
    total_o = total_r = 0.0
    none = [0.0, 0.0]
    for key in sorted(set(o_products) | set(r_products), key=lambda k: -o_products.get(k, none)[0]):
        k, n, rows = key
        (o, o_calls), (r, r_calls) = o_products.get(key, none), r_products.get(key, none)
        if o_calls < 0.5 and r_calls < 0.5:
            continue  # the warm-up's shapes, subtracted away
        flop = 2.0 * k * n * rows
        print(f"| product {k}->{n}, {rows} rows, x{max(o_calls, r_calls):.0f} | {o:.1f} | "
              f"{rate(flop * o_calls, o)} | {r:.1f} | {rate(flop * r_calls, r)} | {o - r:+.1f} |")
        total_o += o
        total_r += r
    for cat in ROW_ORDER:
        o, r = o_cats.get(cat, 0.0), r_cats.get(cat, 0.0)
        print(f"| {cat} | {o:.1f} | | {r:.1f} | | {o - r:+.1f} |")
        total_o += o
        total_r += r
    print(f"| all | {total_o:.1f} | | {total_r:.1f} | | {total_o - total_r:+.1f} |")
    if not any(rows >= 2 * frames - 1 for _, _, rows in r_products):
        print("\nonnxruntime runs no product over the 2T - 1 positions: the export at one fixed length made the "
              "positional projection of every block a constant.")


def print_detail(side, detail, rows):
    print(f"\n{side}, the heaviest nodes of each category (ms per pass):")
    for cat in ROW_ORDER:
        top = sorted(detail.get(cat, {}).items(), key=lambda kv: -kv[1])[:rows]
        for name, ms in top:
            print(f"  {cat[:24]:24s} {ms:7.2f}  {name}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build" / "release"))
    ap.add_argument("--work", required=True, help="the folder of parakeet_vs_onnxruntime.py --work")
    ap.add_argument("--export", choices=("dynamic", "fixed"), default="dynamic",
                    help="which export of parakeet_vs_onnxruntime.py onnxruntime runs")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--detail", type=int, default=0, help="also list this many nodes of each category")
    args = ap.parse_args()
    work = pathlib.Path(args.work)
    wav, model = work / f"a{args.seconds}.wav", work / "tdt_f16.gguf"
    sys.path.insert(0, str(HERE))
    from parakeet_vs_onnxruntime import onnx_paths
    onnx_path, mel_path = onnx_paths(work, args.export, args.seconds)[0], work / f"mel{args.seconds}.npy"
    missing = [p for p in (wav, model, onnx_path, mel_path) if not p.exists()]
    if missing:
        sys.exit(f"missing {', '.join(map(str, missing))}: run parakeet_vs_onnxruntime.py --work {work} "
                 f"--export {args.export} first")
    bench = pathlib.Path(args.build) / "bench" / "parakeet_bench"
    o_cats, o_products, frames, encode, o_detail = ours_rows(bench, model, wav, args.threads, args.runs)
    with tempfile.TemporaryDirectory() as tmp:
        r_cats, r_products, walls, r_detail = ort_rows(onnx_path, mel_path, args.threads, args.runs, frames, tmp)
    print_table((o_cats, o_products), (r_cats, r_products), frames, args.seconds, args.threads, encode, walls)
    if args.detail > 0:
        print_detail("ours F16", o_detail, args.detail)
        print_detail("onnxruntime fp32", r_detail, args.detail)


if __name__ == "__main__":
    main()

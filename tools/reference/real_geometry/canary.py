"""Canary at the canary-1b-v2 geometry, against transformers' CanaryForConditionalGeneration.

    canary.py [CASE ...]        # default: every case; writes <cache>/canary/<case>/

Case `1b-v2`: encoder 1024 wide, 8 heads of 128, feed-forward 4096, kernel 9, 256 subsampling channels, 128
mel bands, no input scaling, 4 of its 32 blocks; decoder 1024 wide, 8 heads of 128, feed-forward 4096, 1024
positions, 16384 pieces, 2 of its 8 layers. The vocabulary is a SentencePiece model trained here on a few
sentences with the prompt's special pieces, filled up to 16384 with placeholder pieces (the released
tokenizer is not at hand). Weights as tools/reference/parakeet_reference.py draws them (uniform at the
fan-in scale, batch-norm statistics random), with the head untied from the embedding: a random tied head
echoes the last token, which the library's repetition guard then stops.

Per file type: ParakeetFeatureExtractor's features of 30 s of espeak-ng speech (both runs of
nemo_features.py; Canary's preprocessor is the Parakeet one without input scaling), the encoder output,
the log-softmax row of the prompt pass for the canary2 prompt of English transcription with punctuation
(built by canary_reference.py's reading of the model file's rules; the released processor's chat template
needs the released tokenizer) and 30 greedy tokens with their top-two margins and their text (the whole decoder recomputed
each step, so no cache takes part).
"""

import io
import sys

import numpy as np
import sentencepiece as spm
import torch
from sentencepiece import sentencepiece_model_pb2
from transformers import CanaryConfig, CanaryForConditionalGeneration

import common
import nemo_features

import canary as converter  # noqa: E402  (tools/convert, on the path through common)
import canary_reference  # noqa: E402
import parakeet_reference  # noqa: E402

SEED = 2028
EOS = 2  # <|endoftext|>, after <unk> and <pad>
STEPS = 30
CASES = {
    "1b-v2": dict(encoder=dict(model_type="parakeet_encoder", hidden_size=1024, num_hidden_layers=4,
                               num_attention_heads=8, intermediate_size=4096, conv_kernel_size=9,
                               subsampling_conv_channels=256, num_mel_bins=128, scale_input=False),
                  decoder=dict(hidden_size=1024, num_hidden_layers=2, num_attention_heads=8, num_key_value_heads=8,
                               head_dim=128, intermediate_size=4096, max_position_embeddings=1024,
                               vocab_size=16384, pad_token_id=1, eos_token_id=EOS, bos_token_id=3)),
}
ASR = ("single_asr", "single", "en", None, 0, 2, None)  # English transcription with punctuation


def vocabulary(size):
    """A trained BPE model with the prompt's pieces, filled with placeholder pieces up to `size`."""
    buf = io.BytesIO()
    lines = canary_reference.EN + canary_reference.DE + [common.SPEECH_TEXT.lower()]
    spm.SentencePieceTrainer.train(sentence_iterator=iter(lines * 20), model_writer=buf, vocab_size=400,
                                   model_type="bpe", unk_id=0, bos_id=-1, eos_id=-1, pad_id=-1,
                                   user_defined_symbols=canary_reference.SPECIAL, hard_vocab_limit=False,
                                   minloglevel=2, character_coverage=1.0)
    proto = sentencepiece_model_pb2.ModelProto()
    proto.ParseFromString(buf.getvalue())
    lowest = min(p.score for p in proto.pieces)
    for i in range(size - len(proto.pieces)):
        piece = proto.pieces.add()
        piece.piece = f"\u2581x{i}"
        piece.score = lowest - 1.0 - i * 1e-3
        piece.type = sentencepiece_model_pb2.ModelProto.SentencePiece.NORMAL
    sp = spm.SentencePieceProcessor(model_proto=proto.SerializeToString())
    assert sp.get_piece_size() == size and sp.piece_to_id("<|endoftext|>") == EOS, sp.get_piece_size()
    return sp


def build(case):
    c = CASES[case]
    dec = c["decoder"]
    config = CanaryConfig(encoder_config=c["encoder"], decoder_config=dec, vocab_size=dec["vocab_size"],
                          pad_token_id=dec["pad_token_id"], eos_token_id=EOS, bos_token_id=dec["bos_token_id"],
                          decoder_start_token_id=4, tie_word_embeddings=False)
    torch.manual_seed(SEED)
    model = CanaryForConditionalGeneration(config).eval()
    parakeet_reference.randomise(model, torch.Generator().manual_seed(SEED))
    return model


def gguf_name(key):
    rules = converter.ENCODER_RULES + converter.PROJECTION_RULES + converter.DECODER_RULES
    return converter.NameMap(rules, converter.IGNORED).target(key)


def run(model, mel, prompt, dtype):
    """Encoder output, the prompt pass's log-softmax row and greedy tokens with their margins, in `dtype`."""
    model = model.to(dtype)
    ids, tokens, margins, first = list(prompt), [], [], None
    with torch.no_grad():
        enc = model.model.encoder(torch.from_numpy(mel).to(dtype)[None])
        for _ in range(STEPS):
            raw = model(encoder_outputs=enc, decoder_input_ids=torch.tensor([ids])).logits[0, -1]
            if first is None:
                first = torch.log_softmax(raw, dim=-1).double().numpy()
            top = torch.topk(raw.double(), 2).values
            token = int(torch.argmax(raw))
            if token == EOS:
                break
            tokens.append(token)
            margins.append(float(top[0] - top[1]))
            ids.append(token)
    return {"encoder": enc.last_hidden_state[0].double().numpy(), "logits": first}, tokens, margins


def generate(case, stamp):
    folder = common.cache_dir("canary") / case
    folder.mkdir(parents=True, exist_ok=True)
    c = CASES[case]
    torch.set_num_threads(8)
    audio = common.speech(folder / "audio.wav", 30)
    sp = vocabulary(c["decoder"]["vocab_size"])
    model = build(case)
    files = {t: folder / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(model.state_dict(), model.config.to_dict(), str(path), [(None, sp)], file_type.lower(),
                          languages=["en", "de"], pairs=["en>de", "de>en"], variant=f"real-geometry-{case}")
    weights = common.stored_weights(model.state_dict(), files, gguf_name)
    prompt = canary_reference.prompt_of(ASR, {"single": sp}, "single")

    f64, f32 = nemo_features.features(audio, c["encoder"]["num_mel_bins"])
    golden = common.Golden(folder / "golden.gguf", f"canary-{case}-real-geometry")
    golden.features(f64, f32)
    golden.writer.tensor("prompt", np.array(prompt, dtype=np.int32))
    for file_type in common.FILE_TYPES:
        model.load_state_dict(weights[file_type])
        ref, tokens, margins = run(model, f64, prompt, torch.float64)
        low, _, _ = run(model, f64, prompt, torch.float32)
        for name in ("encoder", "logits"):
            golden.quantity(file_type, name, ref[name], low[name])
        golden.tokens(file_type, tokens, margins, lambda t: sp.id_to_piece(t).replace("\u2581", " ").encode())
        common.activation_norms(f"{case} {file_type}", features=f64, encoder=ref["encoder"], logits=ref["logits"])
    golden.close()
    common.write_stamp(folder, stamp)


def main(argv):
    for case in argv or list(CASES):
        if case not in CASES:
            sys.exit(f"unknown case {case}; cases: {', '.join(CASES)}")
        stamp = common.digest([__file__, common.__file__, nemo_features.__file__, converter.__file__,
                               canary_reference.__file__, parakeet_reference.__file__], f"{case} {SEED}")
        if common.is_fresh(common.cache_dir("canary") / case, stamp):
            print(f"canary {case}: cached")
            continue
        generate(case, stamp)
        print(f"canary {case}: written")


if __name__ == "__main__":
    main(sys.argv[1:])

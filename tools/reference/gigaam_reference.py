"""GigaAM goldens from the `gigaam` package's own PyTorch modules with a small random configuration.

    tools/reference/.venv/bin/python tools/reference/gigaam_reference.py

The package's ConformerLayer (rotary on the normed input before the query and key projections, base
pos_emb_max_len = 5000), RNNTHead, CTCHead, RNNTGreedyDecoding and CTCGreedyDecoding serve as they are.
Two parts predate the model file and are replaced here: the 2-D striding subsampling by two Conv1d (stride
2, padding (S - 1) / 2, ReLU), and the convolution module's batch norm by a layer norm over the channels.
The front end is torch.stft (center=False) with the periodic Hann window zero-padded at its end to n_fft,
the signal padded at its end by the same amount, torchaudio's HTK mel filterbank and the package's
clamped natural log.

Writes speech/src/arch/gigaam/tests/golden/:
- rnnt.gguf: 2 blocks, transducer head; ctc.gguf: 3 blocks, CTC head (both converted by
  tools/convert/gigaam.py): d_model 32, 4 heads, d_ff 64, kernels 5, 16 mels, n_fft 64, win 48, hop 16,
  predictor and joint 16, twelve characters and the blank;
- reference.gguf: on speech/tests/golden/audio/speech.wav, the features ("mel" [16, T]), per model the
  encoder output "encoded" ([T', 32]), the CTC log-probabilities, the decoders' ids with their
  encoder frames, the smallest argmax margin met while decoding, and the decoded texts; plus the features
  of an odd n_fft (25, win 20, hop 16) front end with its window and filterbank ("odd.*").
"""

import os
import sys
import wave

import numpy as np
import torch
import torch.nn.functional as F
import torchaudio
from torch import nn

torch.set_num_threads(2)

from gigaam.decoder import CTCHead, RNNTHead  # noqa: E402
from gigaam.decoding import CTCGreedyDecoding, RNNTGreedyDecoding  # noqa: E402
from gigaam.encoder import ConformerEncoder  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
from golden_gguf import GoldenWriter  # noqa: E402

import importlib.util  # noqa: E402

# Our converter shares the package's name; it is loaded under another.
_spec = importlib.util.spec_from_file_location("gigaam_convert", os.path.join(ROOT, "tools", "convert", "gigaam.py"))
converter = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(converter)

OUT = os.path.join(ROOT, "speech", "src", "arch", "gigaam", "tests", "golden")
AUDIO = os.path.join(ROOT, "speech", "tests", "golden", "audio", "speech.wav")
VOCAB = [" ", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"]
CLASSES = len(VOCAB) + 1
PRE = dict(sample_rate=16000, features=16, n_fft=64, win_length=48, hop_length=16)
D, HEADS, FF, KERNEL, SUBS, PRED, JOINT = 32, 4, 64, 5, 5, 16, 16


class Conv1dSubsampling(nn.Module):
    """Two stride-2 Conv1d with ReLU in place of the package's 2-D striding subsampling."""

    def __init__(self, feat_in, d_model, kernel):
        super().__init__()
        self.kernel, self.pad = kernel, (kernel - 1) // 2
        self.conv = nn.Sequential(nn.Conv1d(feat_in, d_model, kernel, 2, self.pad), nn.ReLU(),
                                  nn.Conv1d(d_model, d_model, kernel, 2, self.pad), nn.ReLU())

    def forward(self, x, lengths):
        x = self.conv(x.transpose(1, 2)).transpose(1, 2)
        for _ in range(2):
            lengths = torch.div(lengths + 2 * self.pad - self.kernel, 2, rounding_mode="floor") + 1
        return x, lengths


class ChannelLayerNorm(nn.Module):
    """Layer norm over the channels of [B, C, T], in place of the convolution module's batch norm."""

    def __init__(self, channels):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(channels))
        self.bias = nn.Parameter(torch.zeros(channels))

    def forward(self, x):
        return F.layer_norm(x.transpose(1, 2), (x.shape[1],), self.weight, self.bias, 1e-5).transpose(1, 2)


class Asr(nn.Module):
    def __init__(self, n_layers, kind):
        super().__init__()
        self.encoder = ConformerEncoder(feat_in=PRE["features"], n_layers=n_layers, d_model=D, subsampling_factor=4,
                                        ff_expansion_factor=FF // D, self_attention_model="rotary", n_heads=HEADS,
                                        pos_emb_max_len=5000, conv_kernel_size=KERNEL)
        self.encoder.pre_encode = Conv1dSubsampling(PRE["features"], D, SUBS)
        for layer in self.encoder.layers:
            layer.conv.batch_norm = ChannelLayerNorm(D)
        if kind == "rnnt":
            self.head = RNNTHead(decoder=dict(pred_hidden=PRED, pred_rnn_layers=1, num_classes=CLASSES),
                                 joint=dict(enc_hidden=D, pred_hidden=PRED, joint_hidden=JOINT, num_classes=CLASSES))
        else:
            self.head = CTCHead(feat_in=D, num_classes=CLASSES)

    def cfg(self, n_layers, kind):
        enc = dict(feat_in=PRE["features"], n_layers=n_layers, d_model=D, subsampling_factor=4, ff_expansion_factor=FF // D,
                   self_attention_model="rotary", n_heads=HEADS, pos_emb_max_len=5000, conv_kernel_size=KERNEL,
                   subs_kernel_size=SUBS)
        if kind == "rnnt":
            head = dict(decoder=dict(pred_hidden=PRED, pred_rnn_layers=1, num_classes=CLASSES),
                        joint=dict(enc_hidden=D, pred_hidden=PRED, joint_hidden=JOINT, num_classes=CLASSES))
        else:
            head = dict(feat_in=D, num_classes=CLASSES)
        return dict(encoder=enc, head=head, preprocessor=PRE)


def v3_extractor(pre):
    """The package's FeatureExtractor given v3's front end: its MelSpectrogram uncentred, at `pre`'s sizes."""
    from gigaam.preprocess import FeatureExtractor

    fe = FeatureExtractor(pre["sample_rate"], pre["features"])
    fe.featurizer[0] = torchaudio.transforms.MelSpectrogram(
        sample_rate=pre["sample_rate"], n_fft=pre["n_fft"], win_length=pre["win_length"],
        hop_length=pre["hop_length"], n_mels=pre["features"], center=False)
    return fe


def randomise(m, seed, blank_bias=0.0):
    """Seeded random weights; `blank_bias` raises the blank's logit so that tokens and blanks mix."""
    torch.manual_seed(seed)
    with torch.no_grad():
        for name, p in m.named_parameters():
            if "norm" in name and name.endswith("weight"):
                p.uniform_(0.8, 1.2)
            elif name.endswith("bias"):
                p.uniform_(-0.1, 0.1)
            else:
                p.normal_(0.0, 0.3)
        out = m.head.joint.joint_net[1] if hasattr(m.head, "joint") else m.head.decoder_layers[0]
        out.bias[-1] += blank_bias
    return m.eval()


def read_wav(path):
    with wave.open(path) as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        data = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)
    return data.astype(np.float32) / 32768.0


def frontend(audio, n_fft, win, hop, n_mels):
    """Features [n_mels, T] with the window at the start of each n_fft frame."""
    window = torch.hann_window(win, dtype=torch.float64)
    padded_window = torch.cat([window, torch.zeros(n_fft - win, dtype=torch.float64)])
    signal = torch.cat([torch.from_numpy(audio).double(), torch.zeros(n_fft - win, dtype=torch.float64)])
    spec = torch.stft(signal, n_fft, hop_length=hop, win_length=n_fft, window=padded_window, center=False,
                      return_complex=True)
    power = spec.abs() ** 2
    fb = torchaudio.functional.melscale_fbanks(n_fft // 2 + 1, 0.0, 8000.0, n_mels, 16000)  # [bins, mels]
    mel = fb.double().T @ power
    return torch.log(mel.clamp(1e-9, 1e9)).float(), window.float(), fb.T.contiguous().float()


def rnnt_decode(head, encoded):
    """The package's greedy transducer, with each joint call's frame and argmax margin recorded."""
    decoding = RNNTGreedyDecoding(VOCAB)
    rows = encoded[0].T  # [T', d]
    calls = []
    joint = head.joint.joint

    def recording(f, g):
        out = joint(f, g)
        t = int(torch.argmin((rows - f.reshape(1, -1)).abs().sum(-1)))
        top = torch.topk(out[0, 0, 0], 2).values
        calls.append((t, int(out[0, 0, 0].argmax()), float(top[0] - top[1])))
        return out

    head.joint.joint = recording
    text = decoding.decode(head, encoded, torch.tensor([encoded.shape[-1]]))[0]
    head.joint.joint = joint
    ids = [(k, t) for t, k, _ in calls if k != decoding.blank_id]
    return text, ids, min(m for _, _, m in calls)


def main():
    os.makedirs(OUT, exist_ok=True)
    audio = read_wav(AUDIO)
    mel, window, fb = frontend(audio, PRE["n_fft"], PRE["win_length"], PRE["hop_length"], PRE["features"])
    g = GoldenWriter(os.path.join(OUT, "reference.gguf"), "gigaam")
    g.tensor("audio", torch.from_numpy(audio))
    g.tensor("mel", mel)
    odd_mel, odd_window, odd_fb = frontend(audio, 25, 20, 16, 8)
    g.tensor("odd.mel", odd_mel)
    g.tensor("odd.window", odd_window)
    g.tensor("odd.filterbank", odd_fb)

    # Seeds and blank biases chosen for a mixed token stream whose argmax margins stay above 0.005.
    for kind, n_layers, seed, blank_bias in (("rnnt", 2, 7, 2.0), ("ctc", 3, 7, 0.0)):
        m = randomise(Asr(n_layers, kind), seed, blank_bias)
        converter.convert(m.state_dict(), m.cfg(n_layers, kind), os.path.join(OUT, f"{kind}.gguf"), VOCAB,
                          window.numpy(), fb.numpy(), variant=f"gigaam-small-{kind}")
        with torch.no_grad():
            encoded, _ = m.encoder(mel[None], torch.tensor([mel.shape[1]]))  # [1, d, T']
            g.tensor(f"{kind}.encoded", encoded[0].T)
            if kind == "rnnt":
                text, ids, margin = rnnt_decode(m.head, encoded)
            else:
                log_probs = m.head(encoder_output=encoded)[0]
                text = CTCGreedyDecoding(VOCAB).decode(m.head, encoded, torch.tensor([encoded.shape[-1]]))[0]
                labels = log_probs.argmax(-1).tolist()
                ids = [(k, t) for t, k in enumerate(labels) if k != CLASSES - 1 and (t == 0 or labels[t - 1] != k)]
                top = torch.topk(log_probs, 2, dim=-1).values
                margin = float((top[:, 0] - top[:, 1]).min())
                g.tensor("ctc.log_probs", log_probs)
        g.writer.add_string(f"{kind}.text", text)
        g.tensor(f"{kind}.ids", np.array([k for k, _ in ids] or [-1], dtype=np.int32))
        g.tensor(f"{kind}.frames", np.array([t for _, t in ids] or [-1], dtype=np.int32))
        g.writer.add_float32(f"{kind}.margin", margin)
        print(f"{kind}: T={mel.shape[1]} T'={encoded.shape[-1]} tokens={len(ids)} margin={margin:.4g} text={text!r}")
    g.close()


if __name__ == "__main__":
    main()

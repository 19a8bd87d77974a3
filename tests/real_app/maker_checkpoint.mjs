// A Whisper checkpoint in the layout its maker publishes (transformers: config.json,
// generation_config.json, tokenizer.json, model.safetensors) with random weights: the tensor names,
// the audio front end and the vocabulary of Whisper tiny.en, a narrow and shallow network. It
// transcribes nonsense, quickly; the road to it is what is tested.
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const fakeHub = join(here, "../../src/managers/model/download/tests/fake_hub.py");
const convertFixtures = join(here, "../../src/model_convert/tests/fixtures");

// The catalog's Whisper Tiny EN: its maker's repository at the pinned commit, and its registry id.
export const WHISPER_MAKER = {
    repository: "openai/whisper-tiny.en",
    commit: "60c8e2222f9c090f473c11c73926baf0a56ed3f9",
    modelId: "sonvera/whisper-tiny.en-gguf/whisper-tiny.en-Q8_0.gguf",
};

const D = 64;
const FFN = 128;
const HEADS = 2;
const MELS = 80;
const SOURCE_POSITIONS = 1500;
const TARGET_POSITIONS = 448;
const VOCAB = 51864;
const END = 50256;
const START = 50257;

function tensorShapes() {
    const shapes = {};
    const attention = (prefix, keyBias = false) => {
        for (const p of ["q_proj", "k_proj", "v_proj", "out_proj"]) {
            shapes[`${prefix}.${p}.weight`] = [D, D];
            if (p !== "k_proj" || keyBias) shapes[`${prefix}.${p}.bias`] = [D];
        }
    };
    const norm = (prefix) => {
        shapes[`${prefix}.weight`] = [D];
        shapes[`${prefix}.bias`] = [D];
    };
    const feedForward = (prefix) => {
        shapes[`${prefix}.fc1.weight`] = [FFN, D];
        shapes[`${prefix}.fc1.bias`] = [FFN];
        shapes[`${prefix}.fc2.weight`] = [D, FFN];
        shapes[`${prefix}.fc2.bias`] = [D];
    };
    shapes["model.encoder.conv1.weight"] = [D, MELS, 3];
    shapes["model.encoder.conv1.bias"] = [D];
    shapes["model.encoder.conv2.weight"] = [D, D, 3];
    shapes["model.encoder.conv2.bias"] = [D];
    shapes["model.encoder.embed_positions.weight"] = [SOURCE_POSITIONS, D];
    attention("model.encoder.layers.0.self_attn");
    norm("model.encoder.layers.0.self_attn_layer_norm");
    feedForward("model.encoder.layers.0");
    norm("model.encoder.layers.0.final_layer_norm");
    norm("model.encoder.layer_norm");
    shapes["model.decoder.embed_tokens.weight"] = [VOCAB, D];
    shapes["model.decoder.embed_positions.weight"] = [TARGET_POSITIONS, D];
    attention("model.decoder.layers.0.self_attn");
    norm("model.decoder.layers.0.self_attn_layer_norm");
    attention("model.decoder.layers.0.encoder_attn");
    norm("model.decoder.layers.0.encoder_attn_layer_norm");
    feedForward("model.decoder.layers.0");
    norm("model.decoder.layers.0.final_layer_norm");
    norm("model.decoder.layer_norm");
    return shapes;
}

// Seeded, so every run serves the same bytes.
function normalSource(seed) {
    let state = seed >>> 0 || 1;
    const uniform = () => {
        state ^= state << 13;
        state ^= state >>> 17;
        state ^= state << 5;
        return ((state >>> 0) + 0.5) / 4294967296;
    };
    return () => Math.sqrt(-2 * Math.log(uniform())) * Math.cos(2 * Math.PI * uniform());
}

function safetensors(shapes) {
    const normal = normalSource(7);
    const header = { __metadata__: { format: "pt" } };
    const parts = [];
    let offset = 0;
    for (const name of Object.keys(shapes).sort()) {
        const shape = shapes[name];
        const count = shape.reduce((a, b) => a * b, 1);
        const values = new Float32Array(count);
        // Norms pass their input through; biases start at zero; the rest is small noise.
        const isNorm = /layer_norm\.weight$/.test(name);
        const isBias = /\.bias$/.test(name);
        for (let i = 0; i < count; i++) values[i] = isNorm ? 1 : isBias ? 0 : 0.02 * normal();
        header[name] = { dtype: "F32", shape, data_offsets: [offset, offset + values.byteLength] };
        parts.push(Buffer.from(values.buffer));
        offset += values.byteLength;
    }
    let text = JSON.stringify(header);
    text += " ".repeat((8 - (text.length % 8)) % 8);
    const length = Buffer.alloc(8);
    length.writeBigUInt64LE(BigInt(Buffer.byteLength(text)));
    return Buffer.concat([length, Buffer.from(text), ...parts]);
}

// Writes the checkpoint into `dir`; `tokenizer` is Whisper tiny.en's tokenizer.json.
export function writeWhisperCheckpoint(dir, tokenizer) {
    mkdirSync(dir, { recursive: true });
    const tokens = { bos_token_id: END, eos_token_id: END, pad_token_id: END, decoder_start_token_id: START };
    const suppress = { suppress_tokens: [1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61], begin_suppress_tokens: [220, END] };
    const config = {
        architectures: ["WhisperForConditionalGeneration"],
        model_type: "whisper",
        activation_function: "gelu",
        d_model: D,
        encoder_layers: 1,
        decoder_layers: 1,
        encoder_attention_heads: HEADS,
        decoder_attention_heads: HEADS,
        encoder_ffn_dim: FFN,
        decoder_ffn_dim: FFN,
        num_mel_bins: MELS,
        max_source_positions: SOURCE_POSITIONS,
        max_target_positions: TARGET_POSITIONS,
        vocab_size: VOCAB,
        scale_embedding: false,
        tie_word_embeddings: true,
        dtype: "float32",
        ...tokens,
        ...suppress,
    };
    const generation = { ...tokens, ...suppress, max_length: TARGET_POSITIONS, no_timestamps_token_id: 50362, is_multilingual: false };
    writeFileSync(join(dir, "config.json"), JSON.stringify(config, null, 2));
    writeFileSync(join(dir, "generation_config.json"), JSON.stringify(generation, null, 2));
    copyFileSync(tokenizer, join(dir, "tokenizer.json"));
    writeFileSync(join(dir, "model.safetensors"), safetensors(tensorShapes()));
}

// A catalog model's maker repository made of a converter's committed fixture
// (src/model_convert/tests/fixtures/<fixture>/source): each file its source row names, served with the
// fixture's file of that name or, for a `.nemo` archive or a SentencePiece `.bpe.model`, the fixture's one
// file of that kind. The hub answers with the row's commit where it pins one.
export function fixtureRepo(source, fixture) {
    const folder = join(convertFixtures, fixture, "source");
    const entries = readdirSync(folder);
    const files = {};
    for (const name of source.files) {
        let path = join(folder, name);
        if (!existsSync(path)) {
            const kind = [".nemo", ".bpe.model"].find((k) => name.endsWith(k));
            const found = kind ? entries.filter((e) => e.endsWith(kind)) : [];
            if (found.length !== 1) throw new Error(`the ${fixture} fixture has no ${name}`);
            path = join(folder, found[0]);
        }
        files[name] = path;
    }
    const commit = /^[0-9a-f]{40}$/.test(source.revision) ? source.revision : "89abcdef0123456789abcdef0123456789abcdef";
    return { [source.repository]: { commit, files } };
}

// The scripted hub (fake_hub.py) serving the checkpoint in `checkpoint` as the maker's repository, and
// `repos` ({repository: {commit, files: {name: path}}}) beside it: the JSON files kept in git, the rest in
// large-file storage, sent in pieces with `delay` seconds between.
export function startMakerHub(dir, checkpoint, delay = 0.02, repos = {}, lifetime = 280) {
    const served = { [WHISPER_MAKER.repository]: { commit: WHISPER_MAKER.commit, files: {} } };
    for (const name of readdirSync(checkpoint)) served[WHISPER_MAKER.repository].files[name] = join(checkpoint, name);
    Object.assign(served, repos);
    const scenario = { lifetime, repos: {} };
    for (const [repository, { commit, files }] of Object.entries(served)) {
        const specs = {};
        for (const [name, path] of Object.entries(files))
            specs[name] = { path, ...(name.endsWith(".json") ? { git_blob: true } : { plan: [{ piece: 262144, delay }] }) };
        scenario.repos[repository] = { commit, files: specs };
    }
    const file = join(dir, "hub.json");
    writeFileSync(file, JSON.stringify(scenario));
    const child = spawn("python3", [fakeHub, file], { stdio: ["ignore", "pipe", "inherit"] });
    return new Promise((resolve, reject) => {
        child.stdout.on("data", (chunk) => {
            const ports = /PORTS (\d+) (\d+)/.exec(String(chunk));
            if (!ports) return;
            const port = Number(ports[1]);
            resolve({ child, port, log: () => fetch(`http://127.0.0.1:${port}/_log`).then((r) => r.json()) });
        });
        child.once("exit", (code) => reject(new Error(`fake hub exited with ${code}`)));
    });
}

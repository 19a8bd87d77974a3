#include "command_descriptions/typescript_writer.h"

#include "command_descriptions/type_description.h"

#include <cctype>
#include <string_view>

namespace sonvera::command_descriptions {

namespace {

std::string ts_type(const Type& t);

template <typename... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (out.append(parts), ...);
    return out;
}

std::string ts_element(const Type& t) {
    std::string inner = ts_type(t);
    return t.kind == Type::Kind::nullable ? cat("(", inner, ")") : inner;
}

std::string ts_type(const Type& t) {
    switch (t.kind) {
        case Type::Kind::primitive:
            switch (t.primitive) {
                case Primitive::string: return "string";
                case Primitive::boolean: return "boolean";
                default: return "number";
            }
        case Type::Kind::list: return ts_element(t.inner.at(0)) + "[]";
        case Type::Kind::map: return cat("{ [key: string]: ", ts_type(t.inner.at(1)), " }");
        case Type::Kind::nullable: return ts_type(t.inner.at(0)) + " | null";
        case Type::Kind::empty: return "null";
        case Type::Kind::reference: return t.name;
    }
    return "never";
}

std::string quoted(std::string_view s) {
    return cat("\"", s, "\"");
}

void doc_comment(std::string& out, const std::string& doc, std::string_view indent) {
    if (doc.empty()) return;
    out += indent;
    out += "/**\n";
    size_t start = 0;
    while (start <= doc.size()) {
        size_t end = doc.find('\n', start);
        if (end == std::string::npos) end = doc.size();
        std::string_view line(doc.data() + start, end - start);
        out += indent;
        out += line.empty() ? " *" : " * ";
        out += line;
        out += "\n";
        start = end + 1;
    }
    out += indent;
    out += " */\n";
}

std::string fields_object(const std::vector<Field>& fields, std::string_view indent, const std::string* tag = nullptr,
                          const std::string* tag_value = nullptr) {
    std::string out = "{\n";
    std::string inner(indent);
    inner += "    ";
    if (tag) out += cat(inner, *tag, ": ", quoted(*tag_value), ";\n");
    for (const auto& f : fields) {
        doc_comment(out, f.doc, inner);
        out += cat(inner, f.name, (f.optional ? "?: " : ": "), ts_type(f.type), ";\n");
    }
    out += cat(std::string(indent), "}");
    return out;
}

void write_named_type(std::string& out, const NamedType& t) {
    doc_comment(out, t.doc, "");
    out += cat("export type ", t.name, " =");
    switch (t.kind) {
        case NamedType::Kind::alias: out += cat(" ", ts_type(*t.aliased), ";\n"); return;
        case NamedType::Kind::record:
            out += t.fields.empty() ? std::string(" null") : cat(" ", fields_object(t.fields, ""));
            out += ";\n";
            return;
        case NamedType::Kind::enumeration: break;
    }
    for (const auto& v : t.variants) {
        out += "\n";
        doc_comment(out, v.doc, "    ");
        out += "    | ";
        if (t.tag) {
            out += fields_object(v.fields, "    ", &*t.tag, &v.name);
        } else if (v.fields.empty()) {
            out += quoted(v.name);
        } else {
            out += cat("{ ", v.name, ": ", fields_object(v.fields, "    "), " }");
        }
    }
    out += ";\n";
}

std::string result_type(const CommandDescription& c) {
    switch (c.result) {
        case ResultForm::value: return ts_type(c.value);
        case ResultForm::fallible: return cat("Result<", ts_type(c.value), ", string>");
        case ResultForm::none: return "void";
    }
    return "never";
}

std::string args_object_type(const CommandDescription& c) {
    if (c.arguments.empty()) return "Record<string, never>";
    std::string out = "{ ";
    for (size_t i = 0; i < c.arguments.size(); ++i) {
        if (i) out += "; ";
        out += cat(camel_case(c.arguments[i].name), ": ", ts_type(c.arguments[i].type));
    }
    return out + " }";
}

void write_binding(std::string& out, const CommandDescription& c) {
    doc_comment(out, c.doc, "    ");
    out += cat("    ", camel_case(c.name), "(");
    std::string record;
    for (size_t i = 0; i < c.arguments.size(); ++i) {
        const std::string name = camel_case(c.arguments[i].name);
        if (i) {
            out += ", ";
            record += ", ";
        }
        out += cat(name, ": ", ts_type(c.arguments[i].type));
        record += name;
    }
    out += cat("): Promise<", result_type(c), "> {\n");
    std::string call = cat("invoke(", quoted(c.name), record.empty() ? std::string() : cat(", { ", record, " }"), ")");
    const bool wrapped = c.result == ResultForm::fallible;
    out += cat("        return ", wrapped ? cat("fallible(", call, ")") : call, ";\n");
    out += "    },\n";
}

std::string lower_first(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

}  // namespace

std::string camel_case(const std::string& snake) {
    std::string out;
    bool upper = false;
    for (char ch : snake) {
        if (ch == '_') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
        upper = false;
    }
    return out;
}

std::string write_typescript() {
    std::string out;
    out +=
        "// Generated by sonvera_write_bindings from the command descriptions in src/command_descriptions.\n"
        "// Do not edit by hand: change the descriptions and regenerate.\n"
        "/* eslint-disable */\n\n"
        "import { fallible, invoke, typedEvent, type Result } from \"./core/ipc\";\n\n"
        "export type { Result };\n\n";

    out += "/** One binding per core command, in signature order. */\n";
    out += "export const commands = {\n";
    for (const auto& c : command_descriptions()) write_binding(out, c);
    out += "};\n\n";

    out +=
        "/** Every command by name: its argument record as sent, its answer and its result form. */\n"
        "export type CommandSignatures = {\n";
    for (const auto& c : command_descriptions()) {
        const char* form = c.result == ResultForm::fallible ? "fallible" : c.result == ResultForm::value ? "value" : "none";
        const std::string answer = c.result == ResultForm::none ? "null" : ts_type(c.value);
        out += cat("    ", c.name, ": { args: ", args_object_type(c), "; answer: ", answer, "; form: ", quoted(form), " };\n");
    }
    out += "};\n\nexport type CommandName = keyof CommandSignatures;\n\n";

    out += "/** The typed events, keyed by their payload type's name. */\nexport const events = {\n";
    for (const auto& e : event_descriptions()) {
        out += cat("    ", lower_first(e.payload), ": typedEvent<", e.payload, ">(", quoted(e.name), "),\n");
    }
    out += "};\n\n/** Payload of each typed event by wire name. */\nexport type EventPayloads = {\n";
    for (const auto& e : event_descriptions()) out += "    " + quoted(e.name) + ": " + e.payload + ";\n";
    out += "};\n";

    for (const auto& t : named_types()) {
        out += "\n";
        write_named_type(out, t);
    }
    return out;
}

}  // namespace sonvera::command_descriptions

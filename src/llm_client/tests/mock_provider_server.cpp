// The provider double as a process, for checking its shapes with other clients: prints its port, answers
// the scripted exchanges in order (a chat completion, a model list, an Anthropic message), and when its
// standard input closes prints every recorded request as one JSON line each.
#include "mock_provider.h"
#include "json/writer.h"

#include <cstdio>
#include <iostream>
#include <string>

using namespace sonvera;
using llm_client::testing::chat_answer;
using llm_client::testing::json_response;

int main() {
    auto mock = llm_client::testing::MockProvider::start();
    if (!mock) {
        std::fprintf(stderr, "cannot listen: %s\n", mock.error().c_str());
        return 1;
    }
    (*mock)->push(chat_answer("Hello from the double."));
    (*mock)->push(json_response(R"({"object":"list","data":[{"id":"model-a","object":"model","created":0,)"
                                R"("owned_by":"test"}]})"));
    (*mock)->push(json_response(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x",)"
                                R"("content":[{"type":"text","text":"Hello from Messages."}],)"
                                R"("stop_reason":"end_turn","stop_sequence":null,)"
                                R"("usage":{"input_tokens":1,"output_tokens":1}})"));
    std::cout << (*mock)->port() << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    for (const auto & request : (*mock)->requests()) {
        json::Object headers;
        for (const auto & [name, value] : request.headers)
            headers.add(name, json::Value::string(value));
        json::Value line = json::Value::object({{"method", json::Value::string(request.method)},
                                                {"target", json::Value::string(request.target)},
                                                {"headers", json::Value::object(std::move(headers))},
                                                {"body", json::Value::string(request.body)}});
        std::cout << json::write(line).value_or("{}") << '\n';
    }
    return 0;
}

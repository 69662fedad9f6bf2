/*
 * Composes the XML text of an exported TLS configuration from an ordered list of name and value
 * pairs. A test starts from the client or server preset, changes or drops single elements with set
 * and remove, which can be chained, and takes the result from text().
 */
#pragma once

// Builds exported TLS configurations (the server administration's XML layout) for tests.

#include <string>
#include <utility>
#include <vector>

namespace transport_test {

struct TlsExport {
    std::string prologue = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SSLConfigsExport>\n  <SSLConfigs>\n";
    std::string epilogue = "  </SSLConfigs>\n</SSLConfigsExport>\n";
    // A list and not a map: its order is the order in the document, and a name may occur twice if
    // a test adds it directly.
    std::vector<std::pair<std::string, std::string>> elements;

    // Every required element, as a client that verifies the server.
    static TlsExport client(const std::string& caFile) {
        TlsExport e;
        e.elements = {{"Name", "client"},         {"Description", "test client"},
                      {"Enabled", "true"},        {"Type", "false"},
                      {"CAFile", caFile},         {"CertificateFile", ""},
                      {"CipherList", ""},         {"PrivateKeyFile", ""},
                      {"PrivateKeyType", "2"},    {"Protocols", "TLSv1.2,TLSv1.3"},
                      {"VerifyDepth", "9"},       {"VerifyPeer", "1"},
                      {"VerifyHost", "1"},        {"Ciphersuites", "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"},
                      {"TLSMaxVersion", "TLSv1.3"}, {"TLSMinVersion", "TLSv1.2"}};
        return e;
    }
    static TlsExport server(const std::string& cert, const std::string& key) {
        // Starts from the client preset with an empty CAFile, then marks the entry as a server,
        // names its certificate and key, and turns both verifications off.
        TlsExport e = client("");
        e.set("Name", "server");
        e.set("Type", "true");
        e.set("CertificateFile", cert);
        e.set("PrivateKeyFile", key);
        e.set("VerifyPeer", "0");
        e.set("VerifyHost", "0");
        return e;
    }

    // Replaces the first element of that name where it stands, so the order is kept; an unknown
    // name is appended at the end.
    TlsExport& set(const std::string& name, const std::string& value) {
        for (auto& e : elements)
            if (e.first == name) {
                e.second = value;
                return *this;
            }
        elements.emplace_back(name, value);
        return *this;
    }
    TlsExport& remove(const std::string& name) {
        for (auto it = elements.begin(); it != elements.end(); ++it)
            if (it->first == name) {
                elements.erase(it);
                // erase invalidates the iterator, so the loop must end here; an unknown name
                // changes nothing.
                break;
            }
        return *this;
    }
    std::string text() const {
        std::string t = prologue;
        // Values go in unescaped, so markup characters reach the parser as given. {"Type", "true"}
        // becomes <Type>true</Type>.
        for (const auto& e : elements) t += "    <" + e.first + ">" + e.second + "</" + e.first + ">\n";
        return t + epilogue;
    }
};

} // namespace transport_test

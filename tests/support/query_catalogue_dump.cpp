// Prints the service's query catalogue as the JSON that the TDS test server loads (see
// query_catalogue_json.h). With --make-db PATH it first builds the embedded database with
// its sample data at PATH, with the project's own builder: the two files a hand-run of
// tds_test_server.py needs.
#include <cstring>
#include <iostream>

#include "database/embedded.h"
#include "query_catalogue_json.h"

int main(int argc, char** argv) {
    try {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--make-db") == 0 && i + 1 < argc) {
                sql::CreateEmbeddedDatabase(argv[++i], true);
            } else {
                std::cerr << "usage: query_catalogue_dump [--make-db PATH]\n";
                return 2;
            }
        }
        std::cout << catalogue_json::QueryCatalogueJson();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "query_catalogue_dump: " << e.what() << "\n";
        return 1;
    }
}

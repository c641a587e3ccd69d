// The element tree is copied out of libxml2's document once at load time, so lookups are plain
// walks over our own nodes and the returned strings stay valid until the tree is freed.
#include "vessik.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One element with its own copies of name, text and attributes. A node owns its children, while
// parent and next are plain pointers that own nothing. Each child is allocated separately, so its
// address stays the same when the children vector grows and those pointers remain valid.
struct vessik_node {
    std::string name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::unique_ptr<vessik_node>> children;
    vessik_node* parent = nullptr;
    vessik_node* next = nullptr;
};

// The root is set whenever from_doc() hands out a tree. The lookups rely on this and test the tree
// pointer but not the root.
struct vessik_tree {
    std::unique_ptr<vessik_node> root;
};

namespace {

const char* str(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// Copies an element and, by recursion, everything below it. The node is on the heap before its
// children are copied, so the parent pointer they receive still holds after the unique_ptr is
// returned.
std::unique_ptr<vessik_node> copy_element(xmlNode* el, vessik_node* parent)
{
    auto node = std::make_unique<vessik_node>();
    // libxml2 keeps a resolved prefix in a separate namespace field, so name holds the local part:
    // r:TriggerName becomes TriggerName.
    node->name = str(el->name);
    node->parent = parent;
    for (xmlAttr* a = el->properties; a; a = a->next) {
        std::string value;
        // An attribute's value is a list of child nodes in libxml2, so the pieces are joined. An
        // attribute with no children gets an empty string.
        for (xmlNode* c = a->children; c; c = c->next)
            if (c->content) value += str(c->content);
        node->attributes.emplace_back(str(a->name), std::move(value));
    }
    // Tracks the last element copied, not the last node seen, so next skips over text and comments
    // between two elements.
    vessik_node* prev = nullptr;
    for (xmlNode* c = el->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            node->children.push_back(copy_element(c, node.get()));
            if (prev) prev->next = node->children.back().get();
            prev = node->children.back().get();
        } else if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
            // Text on both sides of a child element is joined without a separator: "a<b/>c" gives
            // "ac". An entity reference left unexpanded is a node of another type and adds
            // nothing.
            node->text += str(c->content);
        }
    }
    return node;
}

// Entities stay unexpanded, no DTD is fetched and no network is used: the files come from outside.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Takes ownership of doc and frees it once the copy is made. The result is null when parsing
// failed or the document has no root element.
vessik_tree* from_doc(xmlDoc* doc)
{
    if (!doc) return nullptr;
    xmlNode* root = xmlDocGetRootElement(doc);
    vessik_tree* tree = nullptr;
    if (root) {
        tree = new vessik_tree;
        tree->root = copy_element(root, nullptr);
    }
    xmlFreeDoc(doc);
    return tree;
}

// Depth-first search below node, without testing node itself. A child's whole subtree is searched
// before its next sibling, which gives document order. In <a><b><x/></b><x/></a> a search for x
// returns the one inside b.
const vessik_node* find_in(const vessik_node* node, const char* name)
{
    for (const auto& c : node->children) {
        if (c->name == name) return c.get();
        if (const vessik_node* hit = find_in(c.get(), name)) return hit;
    }
    return nullptr;
}

// Same order as find_in(), but node itself is tested too, so a call on the root covers the whole
// tree.
void collect(const vessik_node* node, const char* name, std::vector<const vessik_node*>& out)
{
    if (node->name == name) out.push_back(node);
    for (const auto& c : node->children) collect(c.get(), name, out);
}

} // namespace

extern "C" {

vessik_tree* vessik_load_file(const char* path)
{
    if (!path) return nullptr;
    return from_doc(xmlReadFile(path, nullptr, kParseOptions));
}

vessik_tree* vessik_load_memory(const char* data, size_t len)
{
    if (!data) return nullptr;
    return from_doc(xmlReadMemory(data, static_cast<int>(len), nullptr, nullptr, kParseOptions));
}

// Destroying the root destroys every node below it, so all node pointers and strings obtained from
// the tree end here. A null tree is accepted.
void vessik_free_tree(vessik_tree* tree) { delete tree; }

const vessik_node* vessik_root(const vessik_tree* tree) { return tree ? tree->root.get() : nullptr; }

const vessik_node* vessik_find_tag(const vessik_tree* tree, const char* name)
{
    if (!tree || !name) return nullptr;
    // find_in() leaves out its starting node, so the root has to be compared first.
    if (tree->root->name == name) return tree->root.get();
    return find_in(tree->root.get(), name);
}

const vessik_node* vessik_find_tag_below(const vessik_node* node, const char* name)
{
    return node && name ? find_in(node, name) : nullptr;
}

const vessik_node** vessik_list_tags(const vessik_tree* tree, const char* name, size_t* count)
{
    std::vector<const vessik_node*> found;
    if (tree && name) collect(tree->root.get(), name, found);
    if (count) *count = found.size();
    // An array is returned even when nothing matches or an argument is null. It then holds just
    // the terminator and still has to be freed.
    auto** list = new const vessik_node*[found.size() + 1];
    for (size_t i = 0; i < found.size(); ++i) list[i] = found[i];
    list[found.size()] = nullptr;
    return list;
}

// Releases only the array made by vessik_list_tags() with new[], so it must not be given to
// free().
void vessik_free_list(const vessik_node** list) { delete[] list; }

const char* vessik_node_name(const vessik_node* node) { return node ? node->name.c_str() : nullptr; }
// A null node gives NULL, while an element without text gives an empty string.
const char* vessik_node_text(const vessik_node* node) { return node ? node->text.c_str() : nullptr; }

const char* vessik_get_attribute_value(const vessik_node* node, const char* name)
{
    if (!node || !name) return nullptr;
    for (const auto& [k, v] : node->attributes)
        if (k == name) return v.c_str();
    return nullptr;
}

size_t vessik_attribute_count(const vessik_node* node) { return node ? node->attributes.size() : 0; }

const char* vessik_attribute_name(const vessik_node* node, size_t i)
{
    return node && i < node->attributes.size() ? node->attributes[i].first.c_str() : nullptr;
}

const char* vessik_attribute_value(const vessik_node* node, size_t i)
{
    return node && i < node->attributes.size() ? node->attributes[i].second.c_str() : nullptr;
}

const vessik_node* vessik_node_parent(const vessik_node* node) { return node ? node->parent : nullptr; }

const vessik_node* vessik_node_first_child(const vessik_node* node)
{
    return node && !node->children.empty() ? node->children.front().get() : nullptr;
}

// NULL for the last child element of a parent and for the root, whose next is never set.
const vessik_node* vessik_node_next_sibling(const vessik_node* node) { return node ? node->next : nullptr; }

const vessik_node* vessik_node_child(const vessik_node* node, const char* name)
{
    if (!node || !name) return nullptr;
    for (const auto& c : node->children)
        if (c->name == name) return c.get();
    return nullptr;
}

} // extern "C"

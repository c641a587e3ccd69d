// libvessik: a read-only XML element tree.
//
// A document is loaded whole into a tree of elements. Namespace prefixes are dropped: element and
// attribute names are their local names. Every string returned is owned by the tree and lives until
// vessik_free_tree(). The loader never touches the network and does not expand external entities.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vessik_tree vessik_tree;
typedef struct vessik_node vessik_node;

// Loads and parses a file; NULL when it cannot be read or is not well-formed XML.
vessik_tree* vessik_load_file(const char* path);
// Parses a document held in memory; NULL when it is not well-formed XML.
vessik_tree* vessik_load_memory(const char* data, size_t len);
void vessik_free_tree(vessik_tree* tree);

// The root element.
const vessik_node* vessik_root(const vessik_tree* tree);

// The first element named `name` anywhere in the tree (document order, root included), or NULL.
const vessik_node* vessik_find_tag(const vessik_tree* tree, const char* name);
// The first element named `name` below `node` (document order, `node` itself excluded), or NULL.
const vessik_node* vessik_find_tag_below(const vessik_node* node, const char* name);
// Every element named `name` in document order. Returns a NULL-terminated array that the caller
// frees with vessik_free_list() (the nodes stay owned by the tree); `count` may be NULL.
const vessik_node** vessik_list_tags(const vessik_tree* tree, const char* name, size_t* count);
void vessik_free_list(const vessik_node** list);

// Element name (local name, no prefix).
const char* vessik_node_name(const vessik_node* node);
// The element's text: its direct text and CDATA children joined, as they stand ("" when none).
const char* vessik_node_text(const vessik_node* node);
// The value of the attribute `name` (local name), or NULL when the element has none.
const char* vessik_get_attribute_value(const vessik_node* node, const char* name);
// Number of attributes, and the name and value of attribute `i` (NULL when out of range).
size_t vessik_attribute_count(const vessik_node* node);
const char* vessik_attribute_name(const vessik_node* node, size_t i);
const char* vessik_attribute_value(const vessik_node* node, size_t i);

// Navigation over element children only.
const vessik_node* vessik_node_parent(const vessik_node* node);
const vessik_node* vessik_node_first_child(const vessik_node* node);
const vessik_node* vessik_node_next_sibling(const vessik_node* node);
// The first child element named `name`, or NULL.
const vessik_node* vessik_node_child(const vessik_node* node, const char* name);

#ifdef __cplusplus
}
#endif

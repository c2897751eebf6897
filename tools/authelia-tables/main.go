// Command authelia-tables writes the tables the service needs to judge texts
// the way Authelia's own Go libraries do: the letter-case data of Go's unicode
// package (strings.ToLower, strings.EqualFold), the canonical decompositions
// of x/text's norm package for the search that ignores accents, and the subtags that
// golang.org/x/text/language accepts in a locale. CMake runs it at build time
// against Debian's Go and golang-golang-x-text-dev, so the service and the
// test checker read the same registry.
//
//	authelia-tables -unicode OUT.cpp -language OUT.cpp -xtext DIR
package main

import (
	"bufio"
	"flag"
	"fmt"
	"go/ast"
	"go/parser"
	"go/token"
	"os"
	"path/filepath"
	"runtime"
	"sort"
	"strconv"
	"unicode"

	"golang.org/x/text/language"
	"golang.org/x/text/unicode/norm"
)

const header = "// Generated at build time by tools/authelia-tables (%s, %s). Do not edit.\n\n"

func main() {
	unicodeOut := flag.String("unicode", "", "where to write the letter-case tables")
	languageOut := flag.String("language", "", "where to write the language subtag tables")
	xtext := flag.String("xtext", "/usr/share/gocode/src/golang.org/x/text", "x/text's source folder")
	flag.Parse()
	if *unicodeOut == "" || *languageOut == "" {
		fmt.Fprintln(os.Stderr, "usage: authelia-tables -unicode OUT.cpp -language OUT.cpp [-xtext DIR]")
		os.Exit(2)
	}
	if err := write(*unicodeOut, writeUnicode); err != nil {
		fail(err)
	}
	variants, err := registeredVariants(filepath.Join(*xtext, "internal", "language", "tables.go"))
	if err != nil {
		fail(err)
	}
	if err := write(*languageOut, func(w *bufio.Writer) { writeLanguage(w, variants) }); err != nil {
		fail(err)
	}
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "authelia-tables:", err)
	os.Exit(1)
}

// write fills a temporary file beside path and renames it into place, so that
// an interrupted run never leaves half a table for the compiler.
func write(path string, fill func(*bufio.Writer)) error {
	temporary := path + ".tmp"
	file, err := os.Create(temporary)
	if err != nil {
		return err
	}
	w := bufio.NewWriter(file)
	fill(w)
	if err := w.Flush(); err != nil {
		file.Close()
		return err
	}
	if err := file.Close(); err != nil {
		return err
	}
	return os.Rename(temporary, path)
}

func writeUnicode(w *bufio.Writer) {
	fmt.Fprintf(w, header, runtime.Version(), "Unicode "+unicode.Version)
	fmt.Fprint(w, "#include \"platform/letter_case_tables.hpp\"\n\n")
	fmt.Fprint(w, "namespace quorvane::platform::tables {\n\n")
	fmt.Fprintf(w, "const char* const kUnicodeVersion = %q;\n\n", unicode.Version)

	var lower, fold [][2]rune
	var assigned [][2]rune
	for r := rune(0); r <= unicode.MaxRune; r++ {
		if l := unicode.ToLower(r); l != r {
			lower = append(lower, [2]rune{r, l})
		}
		if c := foldCanonical(r); c != r {
			fold = append(fold, [2]rune{r, c})
		}
		if unicode.In(r, unicode.L, unicode.M, unicode.N, unicode.P, unicode.S, unicode.Z, unicode.C) {
			if n := len(assigned); n > 0 && assigned[n-1][1] == r-1 {
				assigned[n-1][1] = r
			} else {
				assigned = append(assigned, [2]rune{r, r})
			}
		}
	}
	writePairs(w, "kLowerCase", lower)
	writePairs(w, "kFoldCanonical", fold)
	writePairs(w, "kAssigned", assigned)
	writeSearchBases(w)
	fmt.Fprintln(w, "}  // namespace quorvane::platform::tables")
}

// writeSearchBases writes what a search compares of each rune: its canonical
// decomposition (NFD) without the combining marks (Mn), where that differs
// from the rune itself, and the ranges of the combining marks, which a search
// leaves out wherever they stand.
func writeSearchBases(w *bufio.Writer) {
	var marks [][2]rune
	fmt.Fprint(w, "const SearchBase kSearchBases[] = {\n")
	count := 0
	for r := rune(0); r <= unicode.MaxRune; r++ {
		if unicode.Is(unicode.Mn, r) {
			if n := len(marks); n > 0 && marks[n-1][1] == r-1 {
				marks[n-1][1] = r
			} else {
				marks = append(marks, [2]rune{r, r})
			}
			continue
		}
		var bases []rune
		for _, b := range norm.NFD.String(string(r)) {
			if !unicode.Is(unicode.Mn, b) {
				bases = append(bases, b)
			}
		}
		if len(bases) == 1 && bases[0] == r {
			continue
		}
		if len(bases) > 3 {
			fail(fmt.Errorf("U+%04X decomposes into %d runes besides its marks", r, len(bases)))
		}
		for len(bases) < 3 {
			bases = append(bases, 0)
		}
		fmt.Fprintf(w, "{0x%X,{0x%X,0x%X,0x%X}},", r, bases[0], bases[1], bases[2])
		if count%4 == 3 {
			fmt.Fprintln(w)
		}
		count++
	}
	fmt.Fprintf(w, "\n};\nconst std::size_t kSearchBasesCount = %d;\n\n", count)
	writePairs(w, "kCombiningMarks", marks)
}

// foldCanonical is the smallest rune of r's simple case-folding orbit, the
// set strings.EqualFold treats as one letter.
func foldCanonical(r rune) rune {
	smallest := r
	for f := unicode.SimpleFold(r); f != r; f = unicode.SimpleFold(f) {
		if f < smallest {
			smallest = f
		}
	}
	return smallest
}

func writePairs(w *bufio.Writer, name string, pairs [][2]rune) {
	fmt.Fprintf(w, "const RunePair %s[] = {\n", name)
	for i, p := range pairs {
		fmt.Fprintf(w, "{0x%X,0x%X},", p[0], p[1])
		if i%6 == 5 {
			fmt.Fprintln(w)
		}
	}
	fmt.Fprintf(w, "\n};\nconst std::size_t %sCount = %d;\n\n", name, len(pairs))
}

// registeredVariants reads the keys of x/text's variantIndex: the variant
// subtags its registry knows (there are too few letters to try them all).
func registeredVariants(tablesFile string) ([]string, error) {
	set := token.NewFileSet()
	file, err := parser.ParseFile(set, tablesFile, nil, 0)
	if err != nil {
		return nil, err
	}
	var variants []string
	ast.Inspect(file, func(node ast.Node) bool {
		spec, ok := node.(*ast.ValueSpec)
		if !ok || len(spec.Names) != 1 || spec.Names[0].Name != "variantIndex" || len(spec.Values) != 1 {
			return true
		}
		literal, ok := spec.Values[0].(*ast.CompositeLit)
		if !ok {
			return false
		}
		for _, element := range literal.Elts {
			pair, ok := element.(*ast.KeyValueExpr)
			if !ok {
				continue
			}
			key, ok := pair.Key.(*ast.BasicLit)
			if !ok || key.Kind != token.STRING {
				continue
			}
			if text, err := strconv.Unquote(key.Value); err == nil {
				variants = append(variants, text)
			}
		}
		return false
	})
	if len(variants) == 0 {
		return nil, fmt.Errorf("no variantIndex in %s", tablesFile)
	}
	return variants, nil
}

// accepted reports whether language.Parse takes the tag without an error,
// the test Authelia applies to a user's locale.
func accepted(tag string) bool {
	_, err := language.Parse(tag)
	return err == nil
}

func letters(n int, visit func(string)) {
	buffer := make([]byte, n)
	var fill func(int)
	fill = func(i int) {
		if i == n {
			visit(string(buffer))
			return
		}
		for c := byte('a'); c <= 'z'; c++ {
			buffer[i] = c
			fill(i + 1)
		}
	}
	fill(0)
}

func writeLanguage(w *bufio.Writer, variants []string) {
	fmt.Fprintf(w, header, runtime.Version(), "golang.org/x/text/language")
	fmt.Fprint(w, "#include \"users/language_registry.hpp\"\n\n")
	fmt.Fprint(w, "namespace quorvane::users::registry {\n\n")

	var languages, scripts, regions, known []string
	for _, n := range []int{2, 3} {
		letters(n, func(s string) {
			if accepted(s) {
				languages = append(languages, s)
			}
		})
	}
	letters(4, func(s string) {
		if accepted("und-" + s) {
			scripts = append(scripts, s)
		}
	})
	letters(2, func(s string) {
		if accepted("und-" + s) {
			regions = append(regions, s)
		}
	})
	for i := 0; i < 1000; i++ {
		if s := fmt.Sprintf("%03d", i); accepted("und-" + s) {
			regions = append(regions, s)
		}
	}
	for _, v := range variants {
		if accepted("und-" + v) {
			known = append(known, v)
		}
	}
	writeTexts(w, "kLanguages", languages)
	writeTexts(w, "kScripts", scripts)
	writeTexts(w, "kRegions", regions)
	writeTexts(w, "kVariants", known)
	fmt.Fprintln(w, "}  // namespace quorvane::users::registry")
}

func writeTexts(w *bufio.Writer, name string, texts []string) {
	sort.Strings(texts)
	fmt.Fprintf(w, "const std::string_view %s[] = {\n", name)
	for i, t := range texts {
		fmt.Fprintf(w, "%q,", t)
		if i%12 == 11 {
			fmt.Fprintln(w)
		}
	}
	fmt.Fprintf(w, "\n};\nconst std::size_t %sCount = %d;\n\n", name, len(texts))
}

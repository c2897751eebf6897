// Command authelia-checker loads a users file the way Authelia 4.39's file
// authentication backend does (internal/authentication/file_user_provider*.go)
// and exits non-zero with Authelia's message when Authelia would refuse it.
// It is built from the libraries Authelia uses, as Debian packages them:
// gopkg.in/yaml.v3 for decoding, Go's net/url and strings, and
// golang.org/x/text/language for locales. It is not the service's code: the
// tests use it to prove that no users file the service writes is refused.
//
//	authelia-checker -config CONFIGURATION.yml [-all] USERS.yml
//
// The search settings and the extra attribute declarations come from
// Authelia's configuration (authentication_backend.file.search and
// authentication_backend.file.extra_attributes).
//
// Two checks cannot be Authelia's own here:
//   - Debian does not package Authelia's digest decoder (github.com/go-crypt/crypt),
//     so a password is checked for the form of a digest of a scheme Authelia
//     knows (digest.go), the form the service's tests check;
//   - Authelia 4.39 is built with a newer Go and x/text: its language registry
//     is newer, and its url.ParseRequestURI refuses a bracketed host that is
//     not an IPv6 address, which Go 1.19 accepts; the checker refuses those
//     too (see checkURL).
//
// Exit status: 0 accepted, 1 refused (the message on standard output), 2 the
// checker could not run (its reason on standard error).
//
// With -all the checker goes on past the first refusal and prints one line
// per refused user, "username<TAB>message", in the order of usernames: what
// each user's own checks say, as Authelia would report it were that user the
// first it looked at.
package main

import (
	"flag"
	"fmt"
	"net"
	"net/url"
	"os"
	"sort"
	"strings"

	"golang.org/x/text/language"
	"gopkg.in/yaml.v3"
)

// The models of Authelia's file_user_provider_database.go, decoded the same way.
type fileDatabaseModel struct {
	Users map[string]fileDatabaseUserDetailsModel `yaml:"users"`
}

type addressModel struct {
	StreetAddress string `yaml:"street_address"`
	Locality      string `yaml:"locality"`
	Region        string `yaml:"region"`
	PostalCode    string `yaml:"postal_code"`
	Country       string `yaml:"country"`
}

type fileDatabaseUserDetailsModel struct {
	Password       string   `yaml:"password"`
	DisplayName    string   `yaml:"displayname"`
	Email          string   `yaml:"email"`
	Groups         []string `yaml:"groups"`
	GivenName      string   `yaml:"given_name"`
	MiddleName     string   `yaml:"middle_name"`
	FamilyName     string   `yaml:"family_name"`
	Nickname       string   `yaml:"nickname"`
	Gender         string   `yaml:"gender"`
	Birthdate      string   `yaml:"birthdate"`
	Website        string   `yaml:"website"`
	Profile        string   `yaml:"profile"`
	Picture        string   `yaml:"picture"`
	ZoneInfo       string   `yaml:"zoneinfo"`
	Locale         string   `yaml:"locale"`
	PhoneNumber    string   `yaml:"phone_number"`
	PhoneExtension string   `yaml:"phone_extension"`
	Disabled       bool     `yaml:"disabled"`

	Address *addressModel `yaml:"address"`

	Extra map[string]any `yaml:"extra"`
}

func main() {
	configPath := flag.String("config", "", "Authelia's configuration file")
	all := flag.Bool("all", false, "report every refused user, not only the first refusal")
	flag.Parse()
	if *configPath == "" || flag.NArg() != 1 {
		fmt.Fprintln(os.Stderr, "usage: authelia-checker -config CONFIGURATION.yml [-all] USERS.yml")
		os.Exit(2)
	}
	settings, err := readSettings(*configPath)
	if err != nil {
		fmt.Fprintln(os.Stderr, "authelia-checker:", err)
		os.Exit(2)
	}
	database, err := readDatabase(flag.Arg(0))
	if err != nil {
		fmt.Println(err)
		os.Exit(1)
	}
	if *all {
		refusals := everyRefusal(database, settings)
		for _, refusal := range refusals {
			fmt.Printf("%s\t%s\n", refusal.username, refusal.message)
		}
		if len(refusals) > 0 {
			os.Exit(1)
		}
		return
	}
	if err := load(database, settings); err != nil {
		fmt.Println(err)
		os.Exit(1)
	}
}

// readDatabase is FileDatabaseModel.Read: the file's content, YAML decoding
// into the typed model, and the schema's required members.
func readDatabase(path string) (*fileDatabaseModel, error) {
	content, err := os.ReadFile(path)
	if err != nil {
		return nil, fmt.Errorf("error reading the authentication database: failed to read the '%s' file: %w", path, err)
	}
	if len(content) == 0 {
		return nil, fmt.Errorf("error reading the authentication database: no file content")
	}
	model := &fileDatabaseModel{Users: map[string]fileDatabaseUserDetailsModel{}}
	if err := yaml.Unmarshal(content, model); err != nil {
		return nil, fmt.Errorf("error reading the authentication database: could not parse the YAML database: %w", err)
	}
	if err := validateSchema(model); err != nil {
		return nil, fmt.Errorf("error reading the authentication database: could not validate the schema: %w", err)
	}
	return model, nil
}

// validateSchema stands for govalidator.ValidateStruct on the model's
// `valid:"required"` members: users, and each user's password and displayname.
func validateSchema(model *fileDatabaseModel) error {
	if len(model.Users) == 0 {
		return fmt.Errorf("users: non zero value required")
	}
	for _, username := range sortedUsernames(model) {
		user := model.Users[username]
		if user.Password == "" {
			return fmt.Errorf("password: non zero value required")
		}
		if user.DisplayName == "" {
			return fmt.Errorf("displayname: non zero value required")
		}
	}
	return nil
}

func sortedUsernames(model *fileDatabaseModel) []string {
	usernames := make([]string, 0, len(model.Users))
	for username := range model.Users {
		usernames = append(usernames, username)
	}
	sort.Strings(usernames)
	return usernames
}

// load is FileUserDatabase.Load after reading: every user's details, then the
// aliases of the search settings. Authelia walks a Go map, in no set order;
// the checker walks the usernames in order so that its answer is stable.
func load(model *fileDatabaseModel, settings settings) error {
	for _, username := range sortedUsernames(model) {
		if err := decodeUser(username, model.Users[username], settings); err != nil {
			return fmt.Errorf("error decoding the authentication database: %w", err)
		}
	}
	for _, username := range sortedUsernames(model) {
		if err := checkAliases(model, username, settings); err != nil {
			return err
		}
	}
	return nil
}

type refusal struct {
	username string
	message  string
}

func everyRefusal(model *fileDatabaseModel, settings settings) []refusal {
	var refusals []refusal
	for _, username := range sortedUsernames(model) {
		err := decodeUser(username, model.Users[username], settings)
		if err != nil {
			err = fmt.Errorf("error decoding the authentication database: %w", err)
		} else {
			err = checkAliases(model, username, settings)
		}
		if err != nil {
			refusals = append(refusals, refusal{username, err.Error()})
		}
	}
	return refusals
}

// decodeUser is ValidateExtra followed by ToDatabaseUserDetailsModel.
func decodeUser(username string, user fileDatabaseUserDetailsModel, settings settings) error {
	if err := validateExtra(username, user.Extra, settings.extra); err != nil {
		return err
	}
	if err := checkDigest(user.Password); err != nil {
		return fmt.Errorf("error occurred decoding the password hash for '%s': %w", username, err)
	}
	for _, field := range []struct{ name, value string }{
		{"website", user.Website}, {"profile", user.Profile}, {"picture", user.Picture},
	} {
		if field.value == "" {
			continue
		}
		if err := checkURL(field.value); err != nil {
			return fmt.Errorf("error occurred parsing user details for '%s': failed to parse the %s attribute with value '%s': %w", username, field.name, field.value, err)
		}
	}
	if user.Locale != "" {
		if _, err := language.Parse(user.Locale); err != nil {
			return fmt.Errorf("error occurred parsing user details for '%s': failed to parse the locale attribute with value '%s': %w", username, user.Locale, err)
		}
	}
	return nil
}

// checkURL is Authelia's parseAttributeURI: url.ParseRequestURI and the
// scheme http or https. A bracketed host must also be an IPv6 address, as the
// Go Authelia is built with demands (Go 1.19's parser does not).
func checkURL(value string) error {
	uri, err := url.ParseRequestURI(value)
	if err != nil {
		return err
	}
	if uri.Scheme != "http" && uri.Scheme != "https" {
		return fmt.Errorf("invalid URL scheme '%s' for profile attribute", uri.Scheme)
	}
	if strings.HasPrefix(uri.Host, "[") {
		host := uri.Host[1:strings.LastIndex(uri.Host, "]")]
		if zone := strings.Index(host, "%"); zone >= 0 {
			host = host[:zone]
		}
		if ip := net.ParseIP(host); ip == nil || ip.To4() != nil && !strings.Contains(host, ":") {
			return fmt.Errorf("parse %q: invalid IPv6 host", value)
		}
	}
	return nil
}

const (
	valueTypeString  = "string"
	valueTypeInteger = "integer"
	valueTypeBoolean = "boolean"
)

// validateExtra is FileDatabaseUserDetailsModel.ValidateExtra.
func validateExtra(username string, extra map[string]any, declared map[string]declaration) error {
	names := make([]string, 0, len(extra))
	for name := range extra {
		names = append(names, name)
	}
	sort.Strings(names)
	for _, name := range names {
		value := extra[name]
		attribute, ok := declared[name]
		if !ok {
			return fmt.Errorf("error occurred validating extra attributes for user '%s': attribute '%s' is unknown", username, name)
		}
		vt := attribute.valueType
		if !attribute.multiValued {
			known, matches := scalarMatches(value, vt)
			if matches {
				continue
			}
			if !known {
				return fmt.Errorf("error occurred validating extra attributes for user '%s': attribute '%s' has the unknown type '%T'", username, name, value)
			}
			return fmt.Errorf("error occurred validating extra attributes for user '%s': attribute '%s' has the known type '%T' but '%s' is the expected type", username, name, value, vt)
		}
		values, ok := value.([]any)
		if !ok {
			return fmt.Errorf("error occurred validating extra attributes for user '%s': attribute '%s' has the type '%T' but '[]%s' is the expected type", username, name, value, vt)
		}
		for _, v := range values {
			known, matches := scalarMatches(v, vt)
			if matches {
				continue
			}
			if !known {
				return fmt.Errorf("error occurred validating extra attributes for user '%s': attribute '%s' has the unknown item type '%T'", username, name, v)
			}
			// Authelia lets an item of a known but other type through.
		}
	}
	return nil
}

// scalarMatches answers whether the value's type is one Authelia knows and
// whether it is the declared one.
func scalarMatches(value any, valueType string) (known, matches bool) {
	switch value.(type) {
	case string:
		return true, valueType == valueTypeString
	case int, int64, int32, float64, float32:
		return true, valueType == valueTypeInteger
	case bool:
		return true, valueType == valueTypeBoolean
	}
	return false, false
}

// checkAliases is LoadAliases for one user: loadAliasEmail and loadAlias.
func checkAliases(model *fileDatabaseModel, k string, settings settings) error {
	user := model.Users[k]
	if settings.searchEmail && user.Email != "" {
		if err := checkAliasEmail(model, k, user); err != nil {
			return err
		}
	}
	if settings.searchCaseInsensitive {
		return checkAlias(model, k)
	}
	return nil
}

func checkAlias(model *fileDatabaseModel, k string) error {
	u := strings.ToLower(k)
	if u != k {
		return fmt.Errorf("error loading authentication database: username '%s' is not lowercase but this is required when case-insensitive search is enabled", k)
	}
	for _, username := range sortedUsernames(model) {
		if k == username {
			continue
		}
		if strings.EqualFold(u, model.Users[username].Email) {
			return fmt.Errorf("error loading authentication database: username '%s' is configured as an email for user with username '%s' which isn't allowed when case-insensitive search is enabled", u, username)
		}
	}
	return nil
}

func checkAliasEmail(model *fileDatabaseModel, k string, user fileDatabaseUserDetailsModel) error {
	e := strings.ToLower(user.Email)
	var duplicates []string
	for _, username := range sortedUsernames(model) {
		if k == username {
			continue
		}
		if strings.EqualFold(e, model.Users[username].Email) {
			duplicates = append(duplicates, username)
		}
	}
	if len(duplicates) != 0 {
		duplicates = append(duplicates, k)
		return fmt.Errorf("error loading authentication database: email '%s' is configured for for more than one user (users are '%s') which isn't allowed when email search is enabled", e, strings.Join(duplicates, "', '"))
	}
	if _, ok := model.Users[e]; ok && k != e {
		return fmt.Errorf("error loading authentication database: email '%s' is also a username which isn't allowed when email search is enabled", e)
	}
	return nil
}

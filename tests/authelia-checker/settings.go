package main

import (
	"fmt"
	"os"

	"gopkg.in/yaml.v3"
)

// declaration is one of authentication_backend.file.extra_attributes.
type declaration struct {
	multiValued bool
	valueType   string
}

// settings is what the users file's checks read from Authelia's configuration.
type settings struct {
	searchEmail           bool
	searchCaseInsensitive bool
	extra                 map[string]declaration
}

type configuration struct {
	AuthenticationBackend struct {
		File struct {
			Search struct {
				Email           bool `yaml:"email"`
				CaseInsensitive bool `yaml:"case_insensitive"`
			} `yaml:"search"`
			ExtraAttributes map[string]struct {
				MultiValued bool   `yaml:"multi_valued"`
				ValueType   string `yaml:"value_type"`
			} `yaml:"extra_attributes"`
		} `yaml:"file"`
	} `yaml:"authentication_backend"`
}

// readSettings reads the search settings and the extra attribute
// declarations; a declaration Authelia's configuration validator refuses
// (a value_type other than string, integer and boolean) is an error here.
func readSettings(path string) (settings, error) {
	content, err := os.ReadFile(path)
	if err != nil {
		return settings{}, err
	}
	var parsed configuration
	if err := yaml.Unmarshal(content, &parsed); err != nil {
		return settings{}, fmt.Errorf("%s: %w", path, err)
	}
	file := parsed.AuthenticationBackend.File
	result := settings{
		searchEmail:           file.Search.Email,
		searchCaseInsensitive: file.Search.CaseInsensitive,
		extra:                 map[string]declaration{},
	}
	for name, declared := range file.ExtraAttributes {
		switch declared.ValueType {
		case valueTypeString, valueTypeInteger, valueTypeBoolean:
		default:
			return settings{}, fmt.Errorf("%s: extra attribute '%s' has the value_type '%s'", path, name, declared.ValueType)
		}
		result.extra[name] = declaration{declared.MultiValued, declared.ValueType}
	}
	return result, nil
}

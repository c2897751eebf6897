package main

// Debian does not package Authelia's digest decoder (github.com/go-crypt/crypt),
// so a password is checked for the form its decoders demand instead: the
// schemes Authelia registers (argon2, sha2crypt, bcrypt, pbkdf2, scrypt),
// their parts, parameters and encodings. Whether a digest matches any
// password is none of the loader's business, nor of this check's.

import (
	"encoding/base64"
	"errors"
	"fmt"
	"strconv"
	"strings"
)

var (
	errInvalidFormat = errors.New("provided encoded hash has an invalid format")
	errInvalidOption = errors.New("provided encoded hash has an invalid option")
	errSaltEncoding  = errors.New("provided encoded hash has a salt value that can't be decoded")
	errKeyEncoding   = errors.New("provided encoded hash has a key value that can't be decoded")
)

const cryptAlphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"

// adaptedBase64 is passlib's alphabet for pbkdf2 digests: '.' for '+'.
var adaptedBase64 = base64.NewEncoding("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./").WithPadding(base64.NoPadding)

func checkDigest(encoded string) error {
	encoded = strings.TrimPrefix(encoded, "{CRYPT}")
	parts := strings.Split(encoded, "$")
	if len(parts) < 3 || parts[0] != "" {
		return fmt.Errorf("provided encoded hash has an invalid format: the digest doesn't begin with the delimiter '$' and is not one of the other understood formats")
	}
	switch identifier := parts[1]; identifier {
	case "argon2id", "argon2i", "argon2d":
		return wrapDecode("argon2", checkArgon2(parts))
	case "5", "6":
		return wrapDecode("sha2crypt", checkSHA2Crypt(parts))
	case "2", "2a", "2b", "2x", "2y":
		return wrapDecode("bcrypt", checkBcrypt(parts))
	case "pbkdf2", "pbkdf2-sha1", "pbkdf2-sha224", "pbkdf2-sha256", "pbkdf2-sha384", "pbkdf2-sha512":
		return wrapDecode("pbkdf2", checkPBKDF2(parts))
	case "scrypt":
		return wrapDecode("scrypt", checkScrypt(parts))
	default:
		return fmt.Errorf("provided encoded hash has an invalid identifier: the identifier '%s' is unknown to the decoder", identifier)
	}
}

func wrapDecode(algorithm string, err error) error {
	if err == nil {
		return nil
	}
	return fmt.Errorf("%s decode error: %w", algorithm, err)
}

// parameters reads "k=v,k=v" into a map, refusing a pair without '='.
func parameters(text string) (map[string]uint64, error) {
	values := map[string]uint64{}
	for _, pair := range strings.Split(text, ",") {
		key, value, found := strings.Cut(pair, "=")
		if !found {
			return nil, fmt.Errorf("parameter pair '%s' is not properly encoded: does not contain kv separator '='", pair)
		}
		number, err := strconv.ParseUint(value, 10, 32)
		if err != nil {
			return nil, fmt.Errorf("%w: option '%s' has invalid value '%s': %v", errInvalidOption, key, value, err)
		}
		values[key] = number
	}
	return values, nil
}

func onlyKeys(values map[string]uint64, allowed ...string) error {
	for key := range values {
		known := false
		for _, a := range allowed {
			known = known || key == a
		}
		if !known {
			return fmt.Errorf("%w: option '%s' is unknown", errInvalidOption, key)
		}
	}
	return nil
}

func checkArgon2(parts []string) error {
	if len(parts) != 6 {
		return errInvalidFormat
	}
	values, err := parameters(parts[3] + "," + parts[2])
	if err != nil {
		return err
	}
	if err := onlyKeys(values, "v", "k", "m", "t", "p"); err != nil {
		return err
	}
	if values["v"] != 19 {
		return fmt.Errorf("%w: version 19 is supported but encoded hash is version %d", errInvalidOption, values["v"])
	}
	t, p, m := values["t"], values["p"], values["m"]
	if t < 1 || p < 1 || p > 16777215 || m < 8*p {
		return fmt.Errorf("%w: parameters m=%d, t=%d, p=%d are out of range", errInvalidOption, m, t, p)
	}
	if _, err := base64.RawStdEncoding.Strict().DecodeString(parts[4]); err != nil {
		return fmt.Errorf("%w: %v", errSaltEncoding, err)
	}
	key, err := base64.RawStdEncoding.Strict().DecodeString(parts[5])
	if err != nil {
		return fmt.Errorf("%w: %v", errKeyEncoding, err)
	}
	if len(key) == 0 {
		return fmt.Errorf("%w: key has 0 bytes", errKeyEncoding)
	}
	return nil
}

func inAlphabet(text, alphabet string) bool {
	for _, c := range text {
		if !strings.ContainsRune(alphabet, c) {
			return false
		}
	}
	return true
}

func checkSHA2Crypt(parts []string) error {
	if len(parts) != 5 {
		return errInvalidFormat
	}
	values, err := parameters(parts[2])
	if err != nil {
		return err
	}
	if err := onlyKeys(values, "rounds"); err != nil {
		return err
	}
	if !inAlphabet(parts[3], cryptAlphabet) || len(parts[3]) > 16 {
		return errSaltEncoding
	}
	if parts[4] == "" || !inAlphabet(parts[4], cryptAlphabet) {
		return errKeyEncoding
	}
	return nil
}

func checkBcrypt(parts []string) error {
	if len(parts) != 4 {
		return errInvalidFormat
	}
	cost, err := strconv.Atoi(parts[2])
	if err != nil || cost < 4 || cost > 31 {
		return fmt.Errorf("%w: cost '%s' is not between 4 and 31", errInvalidOption, parts[2])
	}
	if len(parts[3]) != 53 {
		return fmt.Errorf("%w: key is expected to be 53 bytes but it has %d bytes", errKeyEncoding, len(parts[3]))
	}
	if !inAlphabet(parts[3], cryptAlphabet) {
		return errSaltEncoding
	}
	return nil
}

func checkPBKDF2(parts []string) error {
	if len(parts) != 5 {
		return errInvalidFormat
	}
	if iterations, err := strconv.ParseUint(parts[2], 10, 32); err != nil || iterations == 0 {
		return fmt.Errorf("%w: iterations '%s' could not be parsed", errInvalidOption, parts[2])
	}
	if _, err := adaptedBase64.Strict().DecodeString(parts[3]); err != nil {
		return fmt.Errorf("%w: %v", errSaltEncoding, err)
	}
	key, err := adaptedBase64.Strict().DecodeString(parts[4])
	if err != nil || len(key) == 0 {
		return fmt.Errorf("%w: %v", errKeyEncoding, err)
	}
	return nil
}

func checkScrypt(parts []string) error {
	if len(parts) != 5 {
		return errInvalidFormat
	}
	values, err := parameters(parts[2])
	if err != nil {
		return err
	}
	if err := onlyKeys(values, "ln", "r", "p", "k"); err != nil {
		return err
	}
	if values["ln"] < 1 || values["ln"] > 58 || values["r"] < 1 || values["p"] < 1 {
		return fmt.Errorf("%w: parameters ln, r and p are out of range", errInvalidOption)
	}
	if _, err := base64.RawStdEncoding.Strict().DecodeString(parts[3]); err != nil {
		return fmt.Errorf("%w: %v", errSaltEncoding, err)
	}
	key, err := base64.RawStdEncoding.Strict().DecodeString(parts[4])
	if err != nil || len(key) == 0 {
		return fmt.Errorf("%w: %v", errKeyEncoding, err)
	}
	return nil
}

#!/bin/sh
# Makes the verification tests' PKI with the openssl command line, in the directory given:
#   root.pem/key       self-signed root CA ("Keelhaven Test Root")
#   inter.pem/key      intermediate CA signed by the root
#   leaf.pem/key       leaf for leaf.test, signed by the intermediate
#   expired.pem/key    leaf for leaf.test whose validity ended in 2020, signed by the intermediate
#   self.pem/key       self-signed leaf for self.test (not a CA)
#   rsa.pem/key        RSA-2048 leaf for leaf.test, signed by the intermediate
#   chain.pem          leaf.pem followed by inter.pem; rsachain.pem likewise for rsa.pem
#   ocsp.der           a "good" OCSP response for leaf.pem signed by the intermediate
set -eu
d=$1
cd "$d"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

key root.key
openssl req -x509 -new -key root.key -out root.pem -days 30 -subj "/CN=Keelhaven Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

key inter.key
openssl req -new -key inter.key -out inter.csr -subj "/CN=Keelhaven Test Intermediate" 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > inter.ext
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -out inter.pem -days 30 \
  -extfile inter.ext 2>/dev/null

printf 'basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:leaf.test\n' > leaf.ext
key leaf.key
openssl req -new -key leaf.key -out leaf.csr -subj "/CN=leaf.test" 2>/dev/null
openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -out leaf.pem -days 30 \
  -extfile leaf.ext 2>/dev/null

# The expired leaf: "openssl ca" can set past validity dates.
mkdir -p ca
: > ca/index.txt
echo 1000 > ca/serial
cat > ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = ca/index.txt
serial = ca/serial
new_certs_dir = ca
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
[leaf]
basicConstraints = critical,CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:leaf.test
CNF
key expired.key
openssl req -new -key expired.key -out expired.csr -subj "/CN=leaf.test" 2>/dev/null
openssl ca -batch -config ca.cnf -cert inter.pem -keyfile inter.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200201000000Z -extensions leaf -notext 2>/dev/null

key self.key
openssl req -x509 -new -key self.key -out self.pem -days 30 -subj "/CN=self.test" \
  -addext "subjectAltName=DNS:self.test" -addext "basicConstraints=critical,CA:FALSE" 2>/dev/null

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null
openssl req -new -key rsa.key -out rsa.csr -subj "/CN=leaf.test" 2>/dev/null
openssl x509 -req -in rsa.csr -CA inter.pem -CAkey inter.key -CAcreateserial -out rsa.pem -days 30 \
  -extfile leaf.ext 2>/dev/null

cat leaf.pem inter.pem > chain.pem
cat rsa.pem inter.pem > rsachain.pem

: > ocsp-index.txt
openssl ocsp -issuer inter.pem -cert leaf.pem -reqout ocsp-req.der -no_nonce >/dev/null 2>&1
openssl ocsp -index ocsp-index.txt -rsigner inter.pem -rkey inter.key -CA inter.pem -reqin ocsp-req.der \
  -respout ocsp.der -ndays 1 >/dev/null 2>&1
